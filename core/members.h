// The classes of every member of the root object. Components that are
// still placeholders come from the *_standin.h headers; replacing one means
// replacing its include here.
#pragma once

#include "core/cemetry.h"
#include "core/config.h"
#include "core/info_collector.h"
#include "core/korad_tie.h"
#include "core/templates_observer.h"
#include "core/rules_host.h"
#include "core/stat_collector.h"
#include "core/translations.h"

#include "clients/antispam/engine.h"
#include "clients/melvid/engine.h"
#include "dnsxl/engine.h"
#include "kuv/proxy.h"

#include "frontends/milter/observer.h"
#include "frontends/native/observer.h"
#include "frontends/rspamd/observer.h"
#include "frontends/spamd/observer.h"

#include "rules/engine.h"

#include "clients/ostrel/client_ipc.h"
#include "clients/ostrel/scan_engine.h"
