-- One work session per batch of reports. The agent sends the batch's key (a digest
-- of its rows, the same at every try) in the header "X-Batch-Key"; a repeat of a
-- batch the backend already holds (an answer lost to a time-out, the program ended
-- before it marked its rows) then fails on the unique key, PostgREST answers 409
-- with code 23505, and the agent counts the batch as delivered. The body of a work
-- session stays as it is; sessions without a key never conflict.

alter table public.work_sessions add column batch_key text;
alter table public.work_sessions
  add constraint work_sessions_one_batch unique (user_id, batch_key);

-- PostgREST hands the request's headers to the transaction as JSON with lower-case
-- names (request.headers; older versions one setting per header).
create function public.work_session_batch_key() returns trigger
language plpgsql as $$
declare
  headers json := nullif(current_setting('request.headers', true), '')::json;
begin
  new.batch_key := coalesce(
    nullif(headers ->> 'x-batch-key', ''),
    nullif(current_setting('request.header.x-batch-key', true), ''),
    new.batch_key);
  return new;
end
$$;
create trigger work_sessions_batch_key before insert on public.work_sessions
  for each row execute function public.work_session_batch_key();
