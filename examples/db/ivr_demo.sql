-- The example customer database of caller_lookup.xvc. The build turns this text into the
-- SQLite file examples/ivr_demo.db of the build folder, and examples/odbc.ini there names it
-- as the data source "ivrdemo".
create table customer (
  phone   varchar(20) primary key,
  name    char(20),
  balance real,
  vip     boolean,
  since   date
);
insert into customer values ('13800000000', 'Zhang San', 128.5, 1, '2019-05-01');
insert into customer values ('13900000001', 'Li Si', 0, 0, '2023-11-20');

create table visit (
  phone varchar(20),
  at    timestamp
);
