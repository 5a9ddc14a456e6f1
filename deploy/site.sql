-- The table of the site example (examples/site.xvc): one row per call, written by the
-- end-of-call flow of whichever host served it. `host` is the application name that the
-- host's data source sets on its connection (deploy/site.sh writes it into each host's
-- odbc.ini), so every row names the host that served the call.
create table if not exists calls (
  id      bigserial primary key,
  host    varchar(64) not null,
  caller  varchar(32) not null,
  called  varchar(32) not null,
  keys    varchar(32) not null,
  started char(17) not null,
  ended   char(17) not null
);
