-- Who may read and write which rows. Nothing is granted to anon.

alter table public.teams enable row level security;
alter table public.profiles enable row level security;
alter table public.team_members enable row level security;
alter table public.invitations enable row level security;
alter table public.work_sessions enable row level security;
alter table public.activity_reports enable row level security;

revoke all on public.teams, public.profiles, public.team_members, public.invitations,
  public.work_sessions, public.activity_reports from anon, authenticated;

grant select, insert on public.teams to authenticated;
grant select, insert, update on public.profiles to authenticated;
grant select, insert, delete on public.team_members to authenticated;
grant select, insert, delete on public.invitations to authenticated;
grant update (used_at) on public.invitations to authenticated;
grant select, insert on public.work_sessions to authenticated;
grant select, insert on public.activity_reports to authenticated;

-- Teams: members see their teams; anyone signed in may found one (and owns it).
create policy teams_read on public.teams for select to authenticated
  using (public.is_team_member(id) or created_by = auth.uid());
create policy teams_create on public.teams for insert to authenticated
  with check (created_by = auth.uid());

-- Profiles: one's own, and those of people one shares a team with.
create policy profiles_read on public.profiles for select to authenticated
  using (id = auth.uid() or public.shares_team_with(id));
create policy profiles_create on public.profiles for insert to authenticated
  with check (id = auth.uid() and role = 'worker');
create policy profiles_update on public.profiles for update to authenticated
  using (id = auth.uid()) with check (id = auth.uid());

-- Memberships: one's own, and all of a team one runs. Joining is only as a plain
-- member, for oneself, and the insert trigger demands the invitation.
create policy members_read on public.team_members for select to authenticated
  using (user_id = auth.uid() or public.is_team_admin(team_id));
create policy members_join on public.team_members for insert to authenticated
  with check (user_id = auth.uid() and role = 'member');
create policy members_remove on public.team_members for delete to authenticated
  using (user_id = auth.uid() or public.is_team_admin(team_id));

-- Invitations: the invitee sees those made out to the address of their token; the
-- team's admins see and make their team's. The invitee may mark one used only
-- once a member (the join itself already does).
create policy invitations_read on public.invitations for select to authenticated
  using (lower(email) = lower(auth.email()) or public.is_team_admin(team_id));
create policy invitations_create on public.invitations for insert to authenticated
  with check (public.is_team_admin(team_id) and created_by = auth.uid());
create policy invitations_mark_used on public.invitations for update to authenticated
  using (lower(email) = lower(auth.email()) and public.is_team_member(team_id))
  with check (used_at is not null);
create policy invitations_withdraw on public.invitations for delete to authenticated
  using (public.is_team_admin(team_id));

-- Uploads: one's own rows, tagged only with a team one belongs to; a team's admins
-- read the team's.
create policy work_sessions_read on public.work_sessions for select to authenticated
  using (user_id = auth.uid() or (team_id is not null and public.is_team_admin(team_id)));
create policy work_sessions_write on public.work_sessions for insert to authenticated
  with check (user_id = auth.uid() and (team_id is null or public.is_team_member(team_id)));

create policy activity_reports_read on public.activity_reports for select to authenticated
  using (user_id = auth.uid() or (team_id is not null and public.is_team_admin(team_id)));
create policy activity_reports_write on public.activity_reports for insert to authenticated
  with check (user_id = auth.uid() and (team_id is null or public.is_team_member(team_id)));

revoke execute on function public.redeem_invitation(), public.add_team_owner() from public;
