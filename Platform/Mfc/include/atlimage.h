// ATL images: CImage of the subset.
#pragma once
#include "../AtlImage.h"
