// Stand-ins for the README helpers until the program's profile file is merged: no README.
#include "DrvProp3/DrvPropReadme.h"

bool ReadmeExists()
{
    return false;
}

void ShowReadme() {}
