-- Kelvo Social: the tables, row rules, procedures and storage buckets of the
-- social backend. Run it once (and again after an update: every statement is
-- idempotent) in the SQL editor of the hosted project, or with psql as the
-- project's owner.
--
-- Rules of the schema:
--  * a player reads and writes only what involves them: their profile and
--    details, the friendships and requests they are a party of, the messages
--    of their friendships, their own submissions;
--  * friendships and requests change only through the procedures below
--    (security definer), never by direct writes;
--  * anonymous sessions (no account) see nothing but the public status;
--  * moderators, presence, codes and sign-in challenges are kept by user id
--    and are not readable by clients at all.

-- ---------------------------------------------------------------------------
-- Helpers

set client_min_messages = warning;

-- True for a signed-in account: a user id and not an anonymous sign-up.
create or replace function public.kelvo_is_member() returns boolean
language sql stable
as $$
  select auth.uid() is not null
     and coalesce((auth.jwt() ->> 'is_anonymous')::boolean, false) = false
$$;

-- ---------------------------------------------------------------------------
-- Profiles

create table if not exists public.social_profiles (
  user_id uuid primary key references auth.users (id) on delete cascade,
  minecraft_id text not null check (char_length(minecraft_id) between 1 and 80),
  minecraft_name text not null check (minecraft_name ~ '^[A-Za-z0-9_]{3,16}$'),
  avatar_url text check (avatar_url is null or char_length(avatar_url) <= 1024),
  last_seen timestamptz not null default now(),
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
-- The Kelvo name is unique whatever its letter case.
create unique index if not exists social_profiles_name_key on public.social_profiles (lower(minecraft_name));

alter table public.social_profiles enable row level security;
drop policy if exists social_profiles_read on public.social_profiles;
create policy social_profiles_read on public.social_profiles
  for select to authenticated using (public.kelvo_is_member());
drop policy if exists social_profiles_insert on public.social_profiles;
create policy social_profiles_insert on public.social_profiles
  for insert to authenticated with check (public.kelvo_is_member() and user_id = auth.uid());
drop policy if exists social_profiles_update on public.social_profiles;
create policy social_profiles_update on public.social_profiles
  for update to authenticated
  using (public.kelvo_is_member() and user_id = auth.uid())
  with check (user_id = auth.uid());

revoke all on public.social_profiles from anon, authenticated;
grant select on public.social_profiles to authenticated;
-- last_seen is the backend's: only social_sync_profile writes it.
grant insert (user_id, minecraft_id, minecraft_name, avatar_url) on public.social_profiles to authenticated;
grant update (minecraft_id, minecraft_name, avatar_url, updated_at) on public.social_profiles to authenticated;
grant all on public.social_profiles to service_role;

-- Kelvo names, one per account: the name of a profile or of a confirmed
-- account, or the name a registration waiting for its code holds until
-- `pending_until`. Its unique key is the one rule every path goes through
-- (registration, profile sync, a direct update of a profile), so a name
-- held by one account cannot be set by another.
create table if not exists public.kelvo_names (
  user_id uuid primary key references auth.users (id) on delete cascade,
  name text not null check (name ~ '^[A-Za-z0-9_]{3,16}$'),
  name_key text generated always as (lower(name)) stored,
  pending_until timestamptz,
  updated_at timestamptz not null default now()
);
create unique index if not exists kelvo_names_key on public.kelvo_names (name_key);
alter table public.kelvo_names enable row level security;
revoke all on public.kelvo_names from anon, authenticated;
grant all on public.kelvo_names to service_role;

-- Gives `p_name` to the account (replacing the account's former name), held
-- until `p_pending_until` or for good when null; 23505 "This Kelvo name is
-- already taken." when another account holds it. A registration whose time
-- ran out holds nothing.
create or replace function public.kelvo_claim_name(p_user_id uuid, p_name text, p_pending_until timestamptz)
returns void
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
begin
  delete from public.kelvo_names n
  where n.name_key = lower(p_name) and n.user_id <> p_user_id
    and n.pending_until is not null and n.pending_until <= now();
  begin
    insert into public.kelvo_names (user_id, name, pending_until) values (p_user_id, p_name, p_pending_until)
    on conflict (user_id) do update
      set name = excluded.name, pending_until = excluded.pending_until, updated_at = now();
  exception when unique_violation then
    raise exception 'This Kelvo name is already taken.' using errcode = '23505';
  end;
end
$$;
revoke all on function public.kelvo_claim_name(uuid, text, timestamptz) from public, anon, authenticated;

-- Every profile name is claimed for its account, whichever path writes it.
create or replace function public.kelvo_profile_claims_name() returns trigger
language plpgsql security definer
set search_path = public, pg_temp
as $$
begin
  if tg_op = 'INSERT' or new.minecraft_name is distinct from old.minecraft_name then
    perform public.kelvo_claim_name(new.user_id, new.minecraft_name, null);
  end if;
  return new;
end
$$;
revoke all on function public.kelvo_profile_claims_name() from public;
drop trigger if exists kelvo_profile_claims_name on public.social_profiles;
create trigger kelvo_profile_claims_name before insert or update of minecraft_name on public.social_profiles
  for each row execute function public.kelvo_profile_claims_name();

-- Names held before this table existed: profiles first, then the names of
-- confirmed accounts without a profile and of registrations still waiting.
insert into public.kelvo_names (user_id, name)
select p.user_id, p.minecraft_name from public.social_profiles p
on conflict do nothing;
insert into public.kelvo_names (user_id, name, pending_until)
select u.id, u.raw_user_meta_data ->> 'kelvo_username',
       case when u.email_confirmed_at is null then u.created_at + interval '1 day' end
from auth.users u
where not u.is_anonymous and (u.raw_user_meta_data ->> 'kelvo_username') ~ '^[A-Za-z0-9_]{3,16}$'
order by u.email_confirmed_at is null, u.created_at
on conflict do nothing;

create table if not exists public.social_profile_details (
  user_id uuid primary key references public.social_profiles (user_id) on delete cascade,
  bio text not null default '' check (char_length(bio) <= 500),
  pronouns text not null default '' check (char_length(pronouns) <= 60),
  quote text not null default '' check (char_length(quote) <= 180),
  banner_color text not null default '#373747' check (banner_color ~ '^#[0-9A-Fa-f]{6}$'),
  banner_path text check (
    banner_path is null
    or (banner_path ~* '^[0-9a-f-]{36}/banner-[0-9a-f-]{36}\.(png|jpg|webp)$'
        and lower(split_part(banner_path, '/', 1)) = user_id::text)),
  updated_at timestamptz not null default now()
);

alter table public.social_profile_details enable row level security;
drop policy if exists social_profile_details_read on public.social_profile_details;
create policy social_profile_details_read on public.social_profile_details
  for select to authenticated using (public.kelvo_is_member());
drop policy if exists social_profile_details_insert on public.social_profile_details;
create policy social_profile_details_insert on public.social_profile_details
  for insert to authenticated with check (public.kelvo_is_member() and user_id = auth.uid());
drop policy if exists social_profile_details_update on public.social_profile_details;
create policy social_profile_details_update on public.social_profile_details
  for update to authenticated
  using (public.kelvo_is_member() and user_id = auth.uid())
  with check (user_id = auth.uid());
drop policy if exists social_profile_details_delete on public.social_profile_details;
create policy social_profile_details_delete on public.social_profile_details
  for delete to authenticated using (public.kelvo_is_member() and user_id = auth.uid());

revoke all on public.social_profile_details from anon, authenticated;
grant select, insert, update, delete on public.social_profile_details to authenticated;
grant all on public.social_profile_details to service_role;

-- ---------------------------------------------------------------------------
-- Friends

create table if not exists public.friendships (
  id uuid primary key default gen_random_uuid(),
  member_a uuid not null references public.social_profiles (user_id) on delete cascade,
  member_b uuid not null references public.social_profiles (user_id) on delete cascade,
  created_at timestamptz not null default now(),
  -- One row per pair: the smaller id first.
  check (member_a < member_b),
  unique (member_a, member_b)
);

create table if not exists public.friend_requests (
  id uuid primary key default gen_random_uuid(),
  sender_id uuid not null references public.social_profiles (user_id) on delete cascade,
  receiver_id uuid not null references public.social_profiles (user_id) on delete cascade,
  created_at timestamptz not null default now(),
  check (sender_id <> receiver_id),
  unique (sender_id, receiver_id)
);

alter table public.friendships enable row level security;
drop policy if exists friendships_read on public.friendships;
create policy friendships_read on public.friendships
  for select to authenticated
  using (public.kelvo_is_member() and auth.uid() in (member_a, member_b));

alter table public.friend_requests enable row level security;
drop policy if exists friend_requests_read on public.friend_requests;
create policy friend_requests_read on public.friend_requests
  for select to authenticated
  using (public.kelvo_is_member() and auth.uid() in (sender_id, receiver_id));

revoke all on public.friendships, public.friend_requests from anon, authenticated;
grant select on public.friendships, public.friend_requests to authenticated;
grant all on public.friendships, public.friend_requests to service_role;

-- ---------------------------------------------------------------------------
-- Chat

create table if not exists public.social_messages (
  id uuid primary key default gen_random_uuid(),
  friendship_id uuid not null references public.friendships (id) on delete cascade,
  sender_id uuid not null references public.social_profiles (user_id) on delete cascade,
  body text check (body is null or char_length(body) <= 500),
  attachment_kind text check (attachment_kind in ('screenshot', 'modpack')),
  attachment_path text check (attachment_path is null or char_length(attachment_path) <= 400),
  attachment_name text check (attachment_name is null or char_length(attachment_name) <= 200),
  attachment_mime text check (attachment_mime is null or char_length(attachment_mime) <= 100),
  attachment_size bigint check (attachment_size is null or attachment_size between 1 and 262144000),
  created_at timestamptz not null default now(),
  -- A message is a text or one attachment.
  check ((attachment_kind is null and attachment_path is null and body is not null and body <> '')
      or (attachment_kind is not null and attachment_path is not null))
);
create index if not exists social_messages_friendship_created on public.social_messages (friendship_id, created_at desc);

-- True when the caller is a member of the friendship.
-- Takes text so a storage folder name that is no id is simply no member.
create or replace function public.kelvo_is_friendship_member(p_friendship_id text) returns boolean
language sql stable security definer
set search_path = public, pg_temp
as $$
  select exists (
    select 1 from public.friendships f
    where f.id::text = lower(p_friendship_id) and auth.uid() in (f.member_a, f.member_b))
$$;
revoke all on function public.kelvo_is_friendship_member(text) from public;
grant execute on function public.kelvo_is_friendship_member(text) to authenticated, service_role;

alter table public.social_messages enable row level security;
drop policy if exists social_messages_read on public.social_messages;
create policy social_messages_read on public.social_messages
  for select to authenticated
  using (public.kelvo_is_member() and public.kelvo_is_friendship_member(friendship_id::text));
drop policy if exists social_messages_insert on public.social_messages;
create policy social_messages_insert on public.social_messages
  for insert to authenticated
  with check (
    public.kelvo_is_member()
    and sender_id = auth.uid()
    and public.kelvo_is_friendship_member(friendship_id::text)
    and (attachment_path is null
         or starts_with(attachment_path, friendship_id::text || '/' || sender_id::text || '/')));

revoke all on public.social_messages from anon, authenticated;
grant select on public.social_messages to authenticated;
grant insert (friendship_id, sender_id, body, attachment_kind, attachment_path, attachment_name,
              attachment_mime, attachment_size) on public.social_messages to authenticated;
grant all on public.social_messages to service_role;

-- Objects whose rows and bytes the storage service is to remove. The storage
-- service refuses direct deletes on its tables, so an ended friendship's
-- attachments are queued here (by the trigger below, whatever ended it: the
-- procedure or an account's removal) and the social-cleanup function removes
-- them through the Storage API with the service key. A row stays until its
-- object is really gone, so a failed clean-up is finished by the next one.
create table if not exists public.kelvo_storage_removals (
  bucket_id text not null,
  name text not null,
  queued_at timestamptz not null default now(),
  primary key (bucket_id, name)
);
alter table public.kelvo_storage_removals enable row level security;
revoke all on public.kelvo_storage_removals from anon, authenticated;
grant all on public.kelvo_storage_removals to service_role;

create or replace function public.kelvo_queue_friendship_attachments() returns trigger
language plpgsql security definer
set search_path = public, pg_temp
as $$
begin
  insert into public.kelvo_storage_removals (bucket_id, name)
  select o.bucket_id, o.name from storage.objects o
  where o.bucket_id = 'chat-attachments' and (storage.foldername(o.name))[1] = old.id::text
  on conflict do nothing;
  return old;
end
$$;
revoke all on function public.kelvo_queue_friendship_attachments() from public;
drop trigger if exists kelvo_queue_friendship_attachments on public.friendships;
create trigger kelvo_queue_friendship_attachments after delete on public.friendships
  for each row execute function public.kelvo_queue_friendship_attachments();

-- For social-cleanup (service key only): forgets the queued objects that are
-- gone from storage, and answers how many are still waiting.
create or replace function public.kelvo_storage_removals_settle() returns bigint
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
declare
  left_over bigint;
begin
  delete from public.kelvo_storage_removals r
  where not exists (select 1 from storage.objects o where o.bucket_id = r.bucket_id and o.name = r.name);
  select count(*) into left_over from public.kelvo_storage_removals;
  return left_over;
end
$$;
revoke all on function public.kelvo_storage_removals_settle() from public, anon, authenticated;
grant execute on function public.kelvo_storage_removals_settle() to service_role;

-- ---------------------------------------------------------------------------
-- Presence, public status, modpack codes, sign-in challenges, moderators:
-- kept by user id and read by no client directly.

create table if not exists public.launcher_presence (
  user_id uuid not null references auth.users (id) on delete cascade,
  client_id text not null check (char_length(client_id) between 1 and 80),
  launcher_version text not null default '' check (char_length(launcher_version) <= 40),
  last_seen timestamptz not null default now(),
  primary key (user_id, client_id)
);
create index if not exists launcher_presence_last_seen on public.launcher_presence (last_seen);

create table if not exists public.kelvo_service_status (
  id boolean primary key default true check (id),
  maintenance boolean not null default false,
  announcement_id text,
  planned_online_at timestamptz,
  updated_at timestamptz not null default now()
);
insert into public.kelvo_service_status (id) values (true) on conflict (id) do nothing;

create table if not exists public.modpack_codes (
  code text primary key check (code ~ '^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}$'),
  owner_id uuid not null references auth.users (id) on delete cascade,
  name text not null check (char_length(name) between 1 and 120),
  storage_path text not null,
  file_name text not null,
  status text not null default 'reserved' check (status in ('reserved', 'published')),
  created_at timestamptz not null default now(),
  expires_at timestamptz
);

create table if not exists public.kelvo_login_challenges (
  id uuid primary key default gen_random_uuid(),
  secret_hash text not null,
  code_hash text not null,
  email text not null,
  user_id uuid not null references auth.users (id) on delete cascade,
  attempts integer not null default 0,
  retry_at timestamptz not null,
  expires_at timestamptz not null,
  consumed_at timestamptz,
  created_at timestamptz not null default now()
);
create index if not exists kelvo_login_challenges_email on public.kelvo_login_challenges (lower(email), created_at desc);

create table if not exists public.kelvo_moderators (
  user_id uuid primary key references auth.users (id) on delete cascade,
  created_at timestamptz not null default now()
);

alter table public.launcher_presence enable row level security;
alter table public.kelvo_service_status enable row level security;
alter table public.modpack_codes enable row level security;
alter table public.kelvo_login_challenges enable row level security;
alter table public.kelvo_moderators enable row level security;
revoke all on public.launcher_presence, public.kelvo_service_status, public.modpack_codes,
  public.kelvo_login_challenges, public.kelvo_moderators from anon, authenticated;
grant all on public.launcher_presence, public.kelvo_service_status, public.modpack_codes,
  public.kelvo_login_challenges, public.kelvo_moderators to service_role;

-- ---------------------------------------------------------------------------
-- Bloons TD 6 community submissions

create or replace function public.kelvo_is_btd6_moderator() returns boolean
language sql stable security definer
set search_path = public, pg_temp
as $$
  select public.kelvo_is_member()
     and exists (select 1 from public.kelvo_moderators m where m.user_id = auth.uid())
$$;

create table if not exists public.btd6_mod_submissions (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  display_name text not null check (char_length(display_name) between 1 and 120),
  description text not null default '' check (char_length(description) <= 600),
  version text not null default '1.0.0' check (char_length(version) between 1 and 32),
  file_name text not null check (char_length(file_name) between 1 and 200),
  storage_path text not null check (char_length(storage_path) <= 400),
  icon_storage_path text check (icon_storage_path is null or char_length(icon_storage_path) <= 400),
  sha256 text not null check (sha256 ~ '^[0-9a-f]{64}$'),
  size_bytes bigint not null check (size_bytes between 1 and 268435456),
  risk_signals jsonb not null default '[]'::jsonb check (jsonb_typeof(risk_signals) = 'array'),
  status text not null default 'pending' check (status in ('pending', 'approved')),
  download_count bigint not null default 0,
  created_at timestamptz not null default now(),
  reviewed_at timestamptz
);

-- When the backend last computed sha256 and size_bytes from the stored
-- object (the btd6-submissions function); null while they are the
-- submitter's claim. Only a checked submission can be approved.
alter table public.btd6_mod_submissions add column if not exists checked_at timestamptz;

create or replace function public.kelvo_btd6_submission_guard() returns trigger
language plpgsql
as $$
begin
  -- A new file or a new claim is unchecked again, unless the check itself
  -- wrote it.
  if (new.storage_path, new.sha256, new.size_bytes) is distinct from (old.storage_path, old.sha256, old.size_bytes)
     and new.checked_at is not distinct from old.checked_at then
    new.checked_at := null;
  end if;
  if new.status = 'approved' and old.status is distinct from 'approved' and new.checked_at is null then
    raise exception 'This mod''s file has not been checked by Kelvo yet. Refresh the list and try again.'
      using errcode = '55000';
  end if;
  return new;
end
$$;
drop trigger if exists kelvo_btd6_submission_guard on public.btd6_mod_submissions;
create trigger kelvo_btd6_submission_guard before update on public.btd6_mod_submissions
  for each row execute function public.kelvo_btd6_submission_guard();

alter table public.btd6_mod_submissions enable row level security;
drop policy if exists btd6_submissions_read on public.btd6_mod_submissions;
create policy btd6_submissions_read on public.btd6_mod_submissions
  for select to authenticated
  using (public.kelvo_is_member()
         and (status = 'approved' or owner_id = auth.uid() or public.kelvo_is_btd6_moderator()));
drop policy if exists btd6_submissions_insert on public.btd6_mod_submissions;
create policy btd6_submissions_insert on public.btd6_mod_submissions
  for insert to authenticated
  with check (public.kelvo_is_member()
              and owner_id = auth.uid()
              and status = 'pending'
              and starts_with(storage_path, auth.uid()::text || '/')
              and (icon_storage_path is null or starts_with(icon_storage_path, auth.uid()::text || '/')));
drop policy if exists btd6_submissions_moderate on public.btd6_mod_submissions;
create policy btd6_submissions_moderate on public.btd6_mod_submissions
  for update to authenticated
  using (public.kelvo_is_btd6_moderator()) with check (public.kelvo_is_btd6_moderator());
drop policy if exists btd6_submissions_delete on public.btd6_mod_submissions;
create policy btd6_submissions_delete on public.btd6_mod_submissions
  for delete to authenticated using (public.kelvo_is_btd6_moderator());

revoke all on public.btd6_mod_submissions from anon, authenticated;
grant select, delete on public.btd6_mod_submissions to authenticated;
grant insert (owner_id, display_name, description, version, file_name, storage_path, icon_storage_path,
              sha256, size_bytes, risk_signals, status) on public.btd6_mod_submissions to authenticated;
grant update (status, reviewed_at) on public.btd6_mod_submissions to authenticated;
grant all on public.btd6_mod_submissions to service_role;

-- ---------------------------------------------------------------------------
-- Procedures. Each refuses callers without an account with 42501.

create or replace function public.kelvo_require_member() returns uuid
language plpgsql stable
as $$
begin
  if not public.kelvo_is_member() then
    raise exception 'Sign in to your Kelvo account first.' using errcode = '42501';
  end if;
  return auth.uid();
end
$$;

-- Creates or updates the caller's profile and marks them seen now.
create or replace function public.social_sync_profile(p_minecraft_id text, p_minecraft_name text)
returns public.social_profiles
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
declare
  me uuid := public.kelvo_require_member();
  clean_name text := btrim(coalesce(p_minecraft_name, ''));
  result_row public.social_profiles;
begin
  if clean_name !~ '^[A-Za-z0-9_]{3,16}$' then
    raise exception 'Kelvo names must be 3–16 characters and use only letters, numbers, or underscores.'
      using errcode = '22023';
  end if;
  if exists (select 1 from public.social_profiles p
             where lower(p.minecraft_name) = lower(clean_name) and p.user_id <> me) then
    raise exception 'This Kelvo name is already taken.' using errcode = '23505';
  end if;
  insert into public.social_profiles as p (user_id, minecraft_id, minecraft_name)
  values (me, left(coalesce(nullif(btrim(p_minecraft_id), ''), 'kelvo:' || me::text), 80), clean_name)
  on conflict (user_id) do update
    set minecraft_name = excluded.minecraft_name,
        minecraft_id = excluded.minecraft_id,
        last_seen = now(),
        updated_at = case when p.minecraft_name is distinct from excluded.minecraft_name
                            or p.minecraft_id is distinct from excluded.minecraft_id
                          then now() else p.updated_at end
  returning * into result_row;
  return result_row;
end
$$;

-- Players whose Kelvo name starts with the query (case ignored), not the caller.
create or replace function public.social_search_players(p_query text)
returns table (user_id uuid, minecraft_id text, minecraft_name text, avatar_url text, last_seen timestamptz)
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
#variable_conflict use_column
declare
  me uuid := public.kelvo_require_member();
  q text := left(regexp_replace(coalesce(p_query, ''), '[^A-Za-z0-9_]', '', 'g'), 16);
begin
  if char_length(q) < 2 then
    return;
  end if;
  return query
    select p.user_id, p.minecraft_id, p.minecraft_name, p.avatar_url, p.last_seen
    from public.social_profiles p
    where p.user_id <> me
      -- The query holds letters, digits and "_" only; "_" is a pattern
      -- character and is escaped.
      and lower(p.minecraft_name) like replace(lower(q), '_', '\_') || '%'
    order by lower(p.minecraft_name) = lower(q) desc, p.last_seen desc, p.minecraft_name
    limit 20;
end
$$;

create or replace function public.social_send_friend_request(p_minecraft_name text)
returns public.friend_requests
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
declare
  me uuid := public.kelvo_require_member();
  target uuid;
  result_row public.friend_requests;
begin
  if not exists (select 1 from public.social_profiles where user_id = me) then
    raise exception 'Open Kelvo Social once before adding friends.' using errcode = 'P0001';
  end if;
  select p.user_id into target from public.social_profiles p
  where lower(p.minecraft_name) = lower(btrim(coalesce(p_minecraft_name, '')));
  if target is null then
    raise exception 'No Kelvo player has this name.' using errcode = 'P0002';
  end if;
  if target = me then
    raise exception 'You cannot add yourself.' using errcode = '22023';
  end if;
  if exists (select 1 from public.friendships
             where member_a = least(me, target) and member_b = greatest(me, target)) then
    raise exception 'You are already friends.' using errcode = '23505';
  end if;
  if exists (select 1 from public.friend_requests
             where (sender_id = me and receiver_id = target) or (sender_id = target and receiver_id = me)) then
    raise exception 'A friend request is already pending.' using errcode = '23505';
  end if;
  insert into public.friend_requests (sender_id, receiver_id) values (me, target) returning * into result_row;
  return result_row;
end
$$;

create or replace function public.social_respond_friend_request(p_request_id uuid, p_accept boolean)
returns void
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
declare
  me uuid := public.kelvo_require_member();
  req public.friend_requests;
begin
  delete from public.friend_requests where id = p_request_id and receiver_id = me returning * into req;
  if req.id is null then
    raise exception 'This friend request no longer exists.' using errcode = 'P0002';
  end if;
  if coalesce(p_accept, false) then
    insert into public.friendships (member_a, member_b)
    values (least(req.sender_id, req.receiver_id), greatest(req.sender_id, req.receiver_id))
    on conflict (member_a, member_b) do nothing;
  end if;
end
$$;

create or replace function public.social_cancel_friend_request(p_request_id uuid)
returns void
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
declare
  me uuid := public.kelvo_require_member();
begin
  delete from public.friend_requests where id = p_request_id and sender_id = me;
  if not found then
    raise exception 'This friend request no longer exists.' using errcode = 'P0002';
  end if;
end
$$;

-- Ends a friendship; its messages go with it, its attachments wait in
-- kelvo_storage_removals for the social-cleanup function.
create or replace function public.social_remove_friend(p_friendship_id uuid)
returns void
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
declare
  me uuid := public.kelvo_require_member();
begin
  -- The friendship's attachments are queued for removal by the trigger on
  -- friendships; the storage service removes them (rows and bytes), never a
  -- direct delete here.
  delete from public.friendships where id = p_friendship_id and me in (member_a, member_b);
  if not found then
    raise exception 'This friendship no longer exists.' using errcode = 'P0002';
  end if;
end
$$;

-- Players who are friends of both the caller and p_user_id, at most 100.
create or replace function public.social_mutual_friends(p_user_id uuid)
returns table (user_id uuid, minecraft_id text, minecraft_name text, avatar_url text, last_seen timestamptz)
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
#variable_conflict use_column
declare
  me uuid := public.kelvo_require_member();
begin
  return query
    with mine as (
      select case when f.member_a = me then f.member_b else f.member_a end as friend
      from public.friendships f where me in (f.member_a, f.member_b)
    ), theirs as (
      select case when f.member_a = p_user_id then f.member_b else f.member_a end as friend
      from public.friendships f where p_user_id in (f.member_a, f.member_b)
    )
    select p.user_id, p.minecraft_id, p.minecraft_name, p.avatar_url, p.last_seen
    from public.social_profiles p
    where p.user_id in (select friend from mine)
      and p.user_id in (select friend from theirs)
      and p.user_id <> me and p.user_id <> p_user_id
    order by lower(p.minecraft_name)
    limit 100;
end
$$;

-- Shared worlds were retired: nothing is shared any more, so the list is
-- empty; it stays so older windows can finish their clean-up.
create or replace function public.shared_world_list()
returns table (id text, access_level text)
language plpgsql stable security definer
set search_path = public, pg_temp
as $$
begin
  perform public.kelvo_require_member();
  return;
end
$$;

-- Records the caller's launcher as online and answers how many launchers
-- were seen in the last two minutes.
create or replace function public.launcher_presence_heartbeat(p_client_id text, p_launcher_version text default '')
returns bigint
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
declare
  me uuid := public.kelvo_require_member();
  client text := btrim(coalesce(p_client_id, ''));
  online bigint;
begin
  if char_length(client) not between 1 and 80 then
    raise exception 'The presence client id is invalid.' using errcode = '22023';
  end if;
  insert into public.launcher_presence (user_id, client_id, launcher_version, last_seen)
  values (me, client, left(coalesce(p_launcher_version, ''), 40), now())
  on conflict (user_id, client_id) do update
    set launcher_version = excluded.launcher_version, last_seen = now();
  delete from public.launcher_presence where last_seen < now() - interval '1 day';
  select count(*) into online from public.launcher_presence where last_seen > now() - interval '2 minutes';
  return online;
end
$$;

create or replace function public.launcher_presence_leave(p_client_id text)
returns void
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
declare
  me uuid := public.kelvo_require_member();
begin
  delete from public.launcher_presence where user_id = me and client_id = btrim(coalesce(p_client_id, ''));
end
$$;

-- The public status, callable signed out.
create or replace function public.kelvo_public_status() returns jsonb
language sql stable security definer
set search_path = public, pg_temp
as $$
  select jsonb_strip_nulls(jsonb_build_object(
    'maintenance', coalesce(s.maintenance, false),
    'announcementId', s.announcement_id,
    'plannedOnlineAt', to_char(s.planned_online_at at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')))
  from (select true as k) one
  left join public.kelvo_service_status s on s.id
$$;

-- Who installed which approved mod: a download counts once per player.
create table if not exists public.btd6_mod_downloads (
  submission_id uuid not null references public.btd6_mod_submissions (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (submission_id, user_id)
);
alter table public.btd6_mod_downloads enable row level security;
revoke all on public.btd6_mod_downloads from anon, authenticated;
grant all on public.btd6_mod_downloads to service_role;

create or replace function public.kelvo_record_btd6_download(p_submission_id uuid)
returns void
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
declare
  me uuid := public.kelvo_require_member();
begin
  insert into public.btd6_mod_downloads (submission_id, user_id)
  select s.id, me from public.btd6_mod_submissions s where s.id = p_submission_id and s.status = 'approved'
  on conflict do nothing;
  if found then
    update public.btd6_mod_submissions set download_count = download_count + 1 where id = p_submission_id;
  end if;
end
$$;

-- The creator replaces their submission by a new upload, which waits for
-- review again.
create or replace function public.kelvo_update_btd6_submission(
  p_submission_id uuid, p_display_name text, p_description text, p_version text, p_file_name text,
  p_storage_path text, p_icon_storage_path text, p_sha256 text, p_size_bytes bigint, p_risk_signals jsonb)
returns void
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
declare
  me uuid := public.kelvo_require_member();
begin
  if not starts_with(coalesce(p_storage_path, ''), me::text || '/')
     or (p_icon_storage_path is not null and not starts_with(p_icon_storage_path, me::text || '/')) then
    raise exception 'Uploads must lie in your own folder.' using errcode = '42501';
  end if;
  update public.btd6_mod_submissions
  set display_name = btrim(p_display_name),
      description = coalesce(btrim(p_description), ''),
      version = coalesce(nullif(btrim(p_version), ''), '1.0.0'),
      file_name = p_file_name,
      storage_path = p_storage_path,
      icon_storage_path = p_icon_storage_path,
      sha256 = lower(p_sha256),
      size_bytes = p_size_bytes,
      risk_signals = coalesce(p_risk_signals, '[]'::jsonb),
      status = 'pending',
      reviewed_at = null
  where id = p_submission_id and owner_id = me;
  if not found then
    raise exception 'Only the creator can update this submission.' using errcode = '42501';
  end if;
end
$$;

-- For the btd6-submissions function (service key only): the digest and size
-- it computed from the stored object of `p_storage_path` become the
-- submission's, which the moderator sees and installs verify against.
create or replace function public.kelvo_record_btd6_check(p_storage_path text, p_sha256 text, p_size_bytes bigint)
returns boolean
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
begin
  update public.btd6_mod_submissions
  set sha256 = lower(p_sha256), size_bytes = p_size_bytes, checked_at = now()
  where storage_path = p_storage_path;
  return found;
end
$$;
revoke all on function public.kelvo_record_btd6_check(text, text, bigint) from public, anon, authenticated;
grant execute on function public.kelvo_record_btd6_check(text, text, bigint) to service_role;

-- For the kelvo-login function (service key only): is a Kelvo name free?
create or replace function public.kelvo_is_name_available(p_name text) returns boolean
language sql stable security definer
set search_path = public, pg_temp
as $$
  select not exists (select 1 from public.social_profiles p where lower(p.minecraft_name) = lower(btrim(p_name)))
     and not exists (select 1 from public.kelvo_names n
                     where n.name_key = lower(btrim(p_name)) and (n.pending_until is null or n.pending_until > now()))
$$;
revoke all on function public.kelvo_is_name_available(text) from public, anon, authenticated;
grant execute on function public.kelvo_is_name_available(text) to service_role;

-- For kelvo-login (service key only): the e-mail account of an address, and
-- whether it was confirmed.
create or replace function public.kelvo_account_of_email(p_email text)
returns table (user_id uuid, confirmed boolean)
language sql stable security definer
set search_path = public, pg_temp
as $$
  select u.id, u.email_confirmed_at is not null from auth.users u
  where lower(u.email) = lower(btrim(p_email)) and not u.is_anonymous
  limit 1
$$;
revoke all on function public.kelvo_account_of_email(text) from public, anon, authenticated;
grant execute on function public.kelvo_account_of_email(text) to service_role;

-- For kelvo-login (service key only): the registration of `p_user_id` holds
-- `p_name` for a day (from now), or for good once `p_confirmed`.
create or replace function public.kelvo_reserve_name(p_user_id uuid, p_name text, p_confirmed boolean)
returns void
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
begin
  perform public.kelvo_claim_name(p_user_id, btrim(p_name),
                                  case when coalesce(p_confirmed, false) then null else now() + interval '1 day' end);
end
$$;
revoke all on function public.kelvo_reserve_name(uuid, text, boolean) from public, anon, authenticated;
grant execute on function public.kelvo_reserve_name(uuid, text, boolean) to service_role;

-- For kelvo-login (service key only): e-mail accounts whose registration was
-- never confirmed and whose day ran out, to be removed with their name.
create or replace function public.kelvo_expired_registrations()
returns table (user_id uuid)
language sql stable security definer
set search_path = public, pg_temp
as $$
  select u.id from auth.users u
  left join public.kelvo_names n on n.user_id = u.id
  where not u.is_anonymous and u.email is not null and u.email_confirmed_at is null
    and coalesce(n.pending_until, u.created_at + interval '1 day') <= now()
  order by u.created_at
  limit 50
$$;
revoke all on function public.kelvo_expired_registrations() from public, anon, authenticated;
grant execute on function public.kelvo_expired_registrations() to service_role;

-- For kelvo-login (service key only): checks one code against an open
-- challenge, counting a wrong one, in one statement, so concurrent guesses
-- never get more than five checks. Answers 'correct' (the challenge is
-- closed by it), 'wrong', 'exhausted' (five wrong codes were counted) or
-- 'closed' (used or expired).
create or replace function public.kelvo_check_login_code(p_challenge_id uuid, p_code_hash text)
returns text
language plpgsql volatile security definer
set search_path = public, pg_temp
as $$
declare
  matched boolean;
begin
  update public.kelvo_login_challenges c
  set attempts = c.attempts + case when c.code_hash = p_code_hash then 0 else 1 end,
      consumed_at = case when c.code_hash = p_code_hash then now() end
  where c.id = p_challenge_id and c.consumed_at is null and c.expires_at > now() and c.attempts < 5
  returning c.code_hash = p_code_hash into matched;
  if found then
    return case when matched then 'correct' else 'wrong' end;
  end if;
  if exists (select 1 from public.kelvo_login_challenges c
             where c.id = p_challenge_id and c.consumed_at is null and c.expires_at > now()) then
    return 'exhausted';
  end if;
  return 'closed';
end
$$;
revoke all on function public.kelvo_check_login_code(uuid, text) from public, anon, authenticated;
grant execute on function public.kelvo_check_login_code(uuid, text) to service_role;

revoke all on function public.kelvo_is_member(), public.kelvo_require_member(),
  public.social_sync_profile(text, text), public.social_search_players(text),
  public.social_send_friend_request(text), public.social_respond_friend_request(uuid, boolean),
  public.social_cancel_friend_request(uuid), public.social_remove_friend(uuid),
  public.social_mutual_friends(uuid), public.shared_world_list(),
  public.launcher_presence_heartbeat(text, text), public.launcher_presence_leave(text),
  public.kelvo_public_status(), public.kelvo_record_btd6_download(uuid),
  public.kelvo_update_btd6_submission(uuid, text, text, text, text, text, text, text, bigint, jsonb),
  public.kelvo_is_btd6_moderator() from public;
grant execute on function public.kelvo_is_member(), public.kelvo_require_member(),
  public.social_sync_profile(text, text), public.social_search_players(text),
  public.social_send_friend_request(text), public.social_respond_friend_request(uuid, boolean),
  public.social_cancel_friend_request(uuid), public.social_remove_friend(uuid),
  public.social_mutual_friends(uuid), public.shared_world_list(),
  public.launcher_presence_heartbeat(text, text), public.launcher_presence_leave(text),
  public.kelvo_record_btd6_download(uuid),
  public.kelvo_update_btd6_submission(uuid, text, text, text, text, text, text, text, bigint, jsonb),
  public.kelvo_is_btd6_moderator() to authenticated, service_role;
grant execute on function public.kelvo_is_member(), public.kelvo_require_member() to anon;
grant execute on function public.kelvo_public_status() to anon, authenticated, service_role;

-- ---------------------------------------------------------------------------
-- Storage buckets and their rules

insert into storage.buckets (id, name, public, file_size_limit, allowed_mime_types) values
  ('profile-images', 'profile-images', true, 5242880, array['image/png', 'image/jpeg', 'image/webp']),
  ('chat-attachments', 'chat-attachments', false, 262144000,
     array['application/zip', 'application/octet-stream', 'image/png', 'image/jpeg', 'image/webp']),
  ('modpack-codes', 'modpack-codes', false, 16777216, array['application/zip', 'image/png', 'image/jpeg', 'image/webp']),
  ('btd6-mod-submissions', 'btd6-mod-submissions', false, 268435456,
     array['application/octet-stream', 'application/x-msdownload', 'image/png', 'image/jpeg', 'image/webp'])
on conflict (id) do update
  set public = excluded.public,
      file_size_limit = excluded.file_size_limit,
      allowed_mime_types = excluded.allowed_mime_types;

-- profile-images: anyone reads (public bucket); a player writes only below
-- their own user id.
drop policy if exists kelvo_profile_images_read on storage.objects;
create policy kelvo_profile_images_read on storage.objects
  for select to anon, authenticated using (bucket_id = 'profile-images');
drop policy if exists kelvo_profile_images_write on storage.objects;
create policy kelvo_profile_images_write on storage.objects
  for insert to authenticated
  with check (bucket_id = 'profile-images' and public.kelvo_is_member()
              and (storage.foldername(name))[1] = auth.uid()::text);
drop policy if exists kelvo_profile_images_update on storage.objects;
create policy kelvo_profile_images_update on storage.objects
  for update to authenticated
  using (bucket_id = 'profile-images' and public.kelvo_is_member()
         and (storage.foldername(name))[1] = auth.uid()::text)
  with check (bucket_id = 'profile-images' and (storage.foldername(name))[1] = auth.uid()::text);
drop policy if exists kelvo_profile_images_delete on storage.objects;
create policy kelvo_profile_images_delete on storage.objects
  for delete to authenticated
  using (bucket_id = 'profile-images' and public.kelvo_is_member()
         and (storage.foldername(name))[1] = auth.uid()::text);

-- chat-attachments: {friendship}/{sender}/…; members of the friendship read,
-- the sender writes and removes their own objects.
drop policy if exists kelvo_chat_attachments_read on storage.objects;
create policy kelvo_chat_attachments_read on storage.objects
  for select to authenticated
  using (bucket_id = 'chat-attachments' and public.kelvo_is_member()
         and public.kelvo_is_friendship_member((storage.foldername(name))[1]));
drop policy if exists kelvo_chat_attachments_write on storage.objects;
create policy kelvo_chat_attachments_write on storage.objects
  for insert to authenticated
  with check (bucket_id = 'chat-attachments' and public.kelvo_is_member()
              and (storage.foldername(name))[2] = auth.uid()::text
              and public.kelvo_is_friendship_member((storage.foldername(name))[1]));
drop policy if exists kelvo_chat_attachments_delete on storage.objects;
create policy kelvo_chat_attachments_delete on storage.objects
  for delete to authenticated
  using (bucket_id = 'chat-attachments' and public.kelvo_is_member()
         and (storage.foldername(name))[2] = auth.uid()::text);

-- modpack-codes: written and read only by the modpack-codes function (with
-- the service key), which hands out signed addresses.

-- btd6-mod-submissions: a creator uploads below their own id; signed-in
-- players read what an approved submission names, creators their own,
-- moderators all; moderators remove.
-- An object an approved submission names is read-only to its creator: not
-- removed, not written again under its name (a new version is a new
-- submission, reviewed again).
create or replace function public.kelvo_is_approved_btd6_object(p_name text) returns boolean
language sql stable security definer
set search_path = public, pg_temp
as $$
  select exists (select 1 from public.btd6_mod_submissions s
                 where s.status = 'approved' and (s.storage_path = p_name or s.icon_storage_path = p_name))
$$;
revoke all on function public.kelvo_is_approved_btd6_object(text) from public, anon;
grant execute on function public.kelvo_is_approved_btd6_object(text) to authenticated, service_role;

drop policy if exists kelvo_btd6_write on storage.objects;
create policy kelvo_btd6_write on storage.objects
  for insert to authenticated
  with check (bucket_id = 'btd6-mod-submissions' and public.kelvo_is_member()
              and (storage.foldername(name))[1] = auth.uid()::text
              and not public.kelvo_is_approved_btd6_object(name));
drop policy if exists kelvo_btd6_read on storage.objects;
create policy kelvo_btd6_read on storage.objects
  for select to authenticated
  using (bucket_id = 'btd6-mod-submissions' and public.kelvo_is_member()
         and ((storage.foldername(name))[1] = auth.uid()::text
              or public.kelvo_is_btd6_moderator()
              or exists (select 1 from public.btd6_mod_submissions s
                         where s.status = 'approved'
                           and (s.storage_path = name or s.icon_storage_path = name))));
drop policy if exists kelvo_btd6_delete on storage.objects;
create policy kelvo_btd6_delete on storage.objects
  for delete to authenticated
  using (bucket_id = 'btd6-mod-submissions'
         and (public.kelvo_is_btd6_moderator()
              or ((storage.foldername(name))[1] = auth.uid()::text and not public.kelvo_is_approved_btd6_object(name))));
