-- Membership look-ups for the policies (security definer, so that a policy on
-- team_members can ask about team_members without recursing into itself).

create function public.is_team_member(team uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (select 1 from team_members where team_id = team and user_id = auth.uid())
$$;

create function public.is_team_admin(team uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (
    select 1 from team_members where team_id = team and user_id = auth.uid() and role in ('admin', 'owner'))
$$;

create function public.shares_team_with(person uuid) returns boolean
language sql stable security definer set search_path = public as $$
  select exists (
    select 1 from team_members mine join team_members theirs on theirs.team_id = mine.team_id
    where mine.user_id = auth.uid() and theirs.user_id = person)
$$;

-- Whoever creates a team owns it.
create function public.add_team_owner() returns trigger
language plpgsql security definer set search_path = public as $$
begin
  insert into team_members (team_id, user_id, role) values (new.id, new.created_by, 'owner');
  return new;
end
$$;
create trigger teams_owner after insert on public.teams
  for each row execute function public.add_team_owner();

-- A member joins only by redeeming an invitation: one that is unused, unexpired
-- and made out to the e-mail address of the caller's verified token. The row lock
-- and the use are part of the insert itself, so two joins can never both redeem
-- one invitation, and a refused insert (a duplicate membership) uses none.
create function public.redeem_invitation() returns trigger
language plpgsql security definer set search_path = public as $$
declare
  invitation invitations%rowtype;
begin
  if new.role <> 'member' then
    return new;  -- owners come from add_team_owner, admins from the service
  end if;
  select * into invitation from invitations
    where team_id = new.team_id
      and used_at is null
      and expires_at > now()
      and lower(email) = lower(auth.email())
    order by created_at
    limit 1
    for update;
  if not found then
    raise exception 'no valid invitation to this team for this user'
      using errcode = '42501', hint = 'Ask the team for a new invitation.';
  end if;
  update invitations set used_at = now(), used_by = new.user_id where id = invitation.id;
  new.invited_by := invitation.created_by;
  new.joined_at := now();
  return new;
end
$$;
create trigger team_members_redeem before insert on public.team_members
  for each row execute function public.redeem_invitation();

-- Once used, an invitation stays used.
create function public.keep_invitation_used() returns trigger
language plpgsql as $$
begin
  if old.used_at is not null then
    new.used_at := old.used_at;
    new.used_by := old.used_by;
  end if;
  return new;
end
$$;
create trigger invitations_keep_used before update on public.invitations
  for each row execute function public.keep_invitation_used();

-- A user's own writes never change their role: the profile upsert sends
-- "role": "worker" for everyone, and an existing role stays as it is.
create function public.keep_profile_role() returns trigger
language plpgsql as $$
begin
  if current_setting('role', true) in ('authenticated', 'anon') then
    new.role := old.role;
  end if;
  new.updated_at := now();
  return new;
end
$$;
create trigger profiles_keep_role before update on public.profiles
  for each row execute function public.keep_profile_role();
