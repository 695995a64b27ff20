// The README helpers the dialog's README button uses (until the program's profile file is merged).
#pragma once

bool ReadmeExists();
void ShowReadme();
