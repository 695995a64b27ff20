// The installation's product key (ProductInfoKey), which the kernel driver and the panel read
// and no deliverable writes: HKLM\SOFTWARE\Classes\CLSID\<product CLSID>\VXID0420. Narrow
// literals, so that each deliverable joins them into the wide strings it needs.
#pragma once

#define PRODUCT_INFO_CLSID  "{6C1D2E4A-9B37-4F0E-A5C8-3D2F71B0E942}"
#define PRODUCT_INFO_SUBKEY "VXID0420"
