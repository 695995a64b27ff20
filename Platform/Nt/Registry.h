// Placeholder: filled in by its own change.
#pragma once

#include "Platform/Nt/Ps.h"
