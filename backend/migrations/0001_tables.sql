-- Teams, people and what the agent uploads.

create table public.teams (
  id uuid primary key default gen_random_uuid(),
  name text not null check (length(name) between 1 and 200),
  created_by uuid not null default auth.uid(),
  created_at timestamptz not null default now()
);

create table public.profiles (
  id uuid primary key,
  display_name text not null default 'User',
  avatar_url text,
  role text not null default 'worker' check (role in ('worker', 'manager', 'admin')),
  updated_at timestamptz not null default now()
);

create table public.team_members (
  id uuid primary key default gen_random_uuid(),
  team_id uuid not null references public.teams (id) on delete cascade,
  user_id uuid not null,
  role text not null default 'member' check (role in ('member', 'admin', 'owner')),
  joined_at timestamptz not null default now(),
  invited_by uuid,
  constraint unique_team_user unique (team_id, user_id)
);
create index team_members_user on public.team_members (user_id);

create table public.invitations (
  id uuid primary key default gen_random_uuid(),
  -- The code the invitee types; two random UUIDs' worth of strong randomness.
  token text not null unique
    default replace(gen_random_uuid()::text || gen_random_uuid()::text, '-', '')
    check (length(token) >= 16),
  team_id uuid not null references public.teams (id) on delete cascade,
  email text not null check (position('@' in email) > 1),
  created_by uuid not null default auth.uid(),
  created_at timestamptz not null default now(),
  expires_at timestamptz not null default now() + interval '7 days',
  used_at timestamptz,
  used_by uuid
);

create table public.work_sessions (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null,
  team_id uuid references public.teams (id) on delete set null,
  session_date date not null,
  duration_seconds integer not null check (duration_seconds >= 0),
  summary text not null,
  category_breakdown jsonb not null default '{}'::jsonb check (jsonb_typeof(category_breakdown) = 'object'),
  jira_breakdown jsonb not null default '{}'::jsonb check (jsonb_typeof(jira_breakdown) = 'object'),
  created_at timestamptz not null default now()
);
create index work_sessions_user_date on public.work_sessions (user_id, session_date);
create index work_sessions_team_date on public.work_sessions (team_id, session_date);

create table public.activity_reports (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null,
  team_id uuid references public.teams (id) on delete set null,
  category text not null,
  description text not null,
  duration_seconds integer not null check (duration_seconds >= 0),
  jira_ticket_id text,
  captured_at timestamptz not null default now()
);
create index activity_reports_user on public.activity_reports (user_id, captured_at);
