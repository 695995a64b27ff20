// Everything of the MFC subset that the panel includes through <afxwin.h> and its siblings.
#pragma once

#include "AfxApp.h"
#include "AfxFile.h"
