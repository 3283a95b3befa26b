create table versao (id integer); insert into versao (id) values (2);
