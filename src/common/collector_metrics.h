#pragma once
// The collector's metrics live in src/domain; the persistence thread still includes them from here until its own
// rework moves the include.
#include "domain/collector_metrics.h"
