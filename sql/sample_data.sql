-- A few rows for local runs; load after schema.sql.

insert into tsensor (tsensor_id, tsensor_descricao, tsensor_dadosbrutos_ignore_flag) values
    ('S0001', 'Torno CNC 1', false),
    ('M0012', 'Centro de usinagem 12', false),
    ('P0100', 'Prensa 100', false),
    ('M0099', 'Centro de usinagem 99 (desativado)', true),
    ('X0001', 'Sensor de temperatura do galpão', false);

insert into ttagmtconnect (ttagmtconnect_id, ttagmtconnect_descricao) values
    ('1', 'Modo de operação'),
    ('12', 'Velocidade do fuso'),
    ('13', 'Avanço de corte'),
    ('99', 'Estado da máquina');

insert into resumodetalhes (sensor_id, tagmtconnectid, valor, datahora) values
    ('M0012', '99', 'STOP', localtimestamp);
