-- The service's own table, beside the plant's schema: where the local spool stands per queue. The service writes
-- it in the same transaction as the rows of that queue, so that a replay after a crash skips what was already
-- committed (exactly once). Without it the service still runs: a crash may then write again at most the batch
-- that was in flight. Apply once per database; the service never creates tables.
create table if not exists dadosbrutos_spool_posicao (
    spool_id text not null,      -- an identity of the spool's numbering (spool.id keeps its folder's)
    fila smallint not null,      -- the queue: 0 H1, 1 C1, 2 D1, 3 HORIMETRO, 4 DADOS, 6 alarms and messages
    seq bigint not null,         -- the last sequence number committed from that queue
    primary key (spool_id, fila)
);
