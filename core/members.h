// The classes of every member of the root object, for the code that builds
// the root object or reaches a member through its accessors (inventory.h
// only declares them).
#pragma once

#include "core/cemetry.h"
#include "core/config.h"
#include "core/info_collector.h"
#include "core/korad_tie.h"
#include "core/rules_host.h"
#include "core/stat_collector.h"

#include "clients/antispam/engine.h"
#include "clients/melvid/engine.h"
#include "dnsxl/engine.h"
#include "kuv/proxy.h"

#include "core/frontend_observers.h"

#include "core/templates_observer.h"
#include "repack/translations.h"
#include "rules/engine.h"

#include "clients/ostrel/client_ipc.h"
#include "clients/ostrel/scan_engine.h"
