// The match records now live with the conditions that make them; this name
// stays for the repacker's files until they include that header.
#pragma once

#include "rules/conditions/matches.h"
