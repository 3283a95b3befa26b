-- Reference schema of the raw-data database. The service never creates or migrates it: load it into an empty
-- database (tests and local runs do).

-- Machine monitors. Hardware machines have ids beginning with S, M or P.
create table tsensor (
    tsensor_id varchar(25) primary key,
    tsensor_descricao varchar(100),
    tsensor_dadosbrutos_ignore_flag boolean not null default false
);

-- MTConnect tags known to the plant.
create table ttagmtconnect (
    ttagmtconnect_id varchar(50) primary key,
    ttagmtconnect_descricao varchar(200)
);

-- Raw history. data is the collector-side local time at which the value was queued. No foreign key to tsensor:
-- collectors may publish for sensors that are not registered yet.
create table h1 (
    id bigserial primary key,
    data timestamp without time zone not null,
    sensor varchar(25) not null,
    valor text
);
create index h1_sensor_data on h1 (sensor, data);

create table c1 (
    id bigserial primary key,
    data timestamp without time zone not null,
    sensor varchar(25) not null,
    valor text
);
create index c1_sensor_data on c1 (sensor, data);

create table d1 (
    id bigserial primary key,
    data timestamp without time zone not null,
    sensor varchar(25) not null,
    valor text
);
create index d1_sensor_data on d1 (sensor, data);

create table horimetro (
    id bigserial primary key,
    data timestamp without time zone not null,
    sensor varchar(25) not null,
    valor text
);
create index horimetro_sensor_data on horimetro (sensor, data);

create table dados (
    id bigserial primary key,
    data timestamp without time zone not null,
    sensor varchar(25) not null,
    tag varchar(50) not null,
    valor text
);
create index dados_sensor_tag_data on dados (sensor, tag, data);

-- Last value of every sensor and tag; the upsert names (sensorid, tagmtconnect_id) as its conflict target.
create table resumo_ultimosvalores (
    id bigserial primary key,
    sensorid varchar(25) not null,
    tagmtconnect_id varchar(50) not null,
    valor text,
    timestamp timestamp with time zone not null default current_timestamp,
    tagmtconnect_descricao varchar(200),
    constraint resumo_ultimosvalores_sensor_tag unique (sensorid, tagmtconnect_id)
);

-- Stored state summaries; tag 99 rows carry the state names (ACTIVE, STOP, POWER_OFF).
create table resumodetalhes (
    id bigserial primary key,
    sensor_id varchar(25) not null,
    tagmtconnectid varchar(50) not null,
    valor text,
    datahora timestamp without time zone not null default localtimestamp
);
create index resumodetalhes_sensor_tag_datahora on resumodetalhes (sensor_id, tagmtconnectid, datahora desc);

-- Alarms and operator messages.
create table talarme (
    talarme_id bigserial primary key,
    talarme_data timestamp with time zone not null default current_timestamp,
    tsensor_id varchar(25) not null,
    talarme_desc text not null,
    talarme_tipo varchar(20) not null
);
create index talarme_sensor_data on talarme (tsensor_id, talarme_data desc);

-- One row per schema version; the highest id is the current one.
create table versao (
    id integer primary key,
    aplicada_em timestamp with time zone not null default current_timestamp
);

insert into versao (id) values (2);
