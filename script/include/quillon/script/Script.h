#pragma once

// The script layer in one include.
#include "quillon/script/Class.h"
#include "quillon/script/Context.h"
#include "quillon/script/Convert.h"
#include "quillon/script/Exception.h"
#include "quillon/script/ManagedValue.h"
#include "quillon/script/Value.h"
