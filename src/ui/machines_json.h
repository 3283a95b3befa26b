#pragma once
// The machines view's JSON, written straight from the rows (a snapshot of a hundred thousand machines must not
// stall its thread): GET /maquinas sends every row, the "maquinas" event the rows that changed.
//
// {"seq": 12, "agora": 1710000000, "silencio": 600, "maquinas": 1000, "silenciosas": 3, "limite": 100000,
//  "recusadas": 0, "tipos": ["H1", ..., "MENSAGEM"],
//  "linhas": [{"id": "M0012", "ultimas": [1709999998, null, ...], "minuto": 12, "persistencia": null,
//              "ignorada": false, "hardware": true, "estadoH1": "ACTIVE", "desdeH1": 1709990000,
//              "silenciosa": false, "conhecida": 1709980000}]}
// Times are whole seconds since the epoch, all from one clock ("agora" is now): a page measures ages against
// "agora", so a wall clock set meanwhile does not move them. "ultimas" follows "tipos" (null: never); "persistencia"
// is null when off, 0 when on with no end, else the end in milliseconds since the epoch.

#include <string>

#include "service/machine_registry.h"

namespace dadosbrutos {

std::string machines_json(const machine_batch& b);

}  // namespace dadosbrutos
