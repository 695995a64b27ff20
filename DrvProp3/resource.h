// Identifiers of the control panel's resources (VXDP4420.rc), shared by the program's sources and
// the resource script.
#pragma once

// Icons, menus, accelerators and the document template.
#define IDR_MAINFRAME    128
// Identifiers of different resource types may share a number, as IDI_DOCUMENT and IDS_DEFAULT do
// with 129.
#define IDI_DOCUMENT     129
// CCplPnlWnd::GetMenuId returns this same number, 170.
#define IDR_MENU_NODEV   170
#define IDR_MENU_CONTEXT 132

// Dialogs.
#define IDD_ABOUTBOX        100
#define IDD_DRIVER_SETTINGS 187
#define IDD_SIGNAL_FLOW     189
#define IDD_RATE_WARNING    266
#define IDD_DEVICE_SETTINGS 284

// Bitmaps.
#define IDB_SIGNAL_FLOW 246

// PNG resources (type "PNG_0420").
#define IDP_DISP_FREQ     267
// The PNG identifiers run without a gap from 267 to 283.
#define IDP_BTN_COMP      268
#define IDP_BTN_FREQ      269
#define IDP_BTN_SWITCH    270
#define IDP_COMP_OVER_ON  271
#define IDP_COMP_OVER_OFF 272
#define IDP_COMP_BACK_OFF 273
#define IDP_COMP_BACK_ON  274
#define IDP_COMP_TOP      275
#define IDP_KNOB          276
#define IDP_METER_GR      277
#define IDP_METER_MIX     278
#define IDP_LAMP          279
#define IDP_METER_CH      280
#define IDP_PANEL_MIXER   281
#define IDP_PANEL_NODEV   282
#define IDP_DISP_CLOCK    283

// Controls.
#define IDC_ASIO_DIRECT_MONITOR 1004
#define IDC_LOW_LATENCY         1005
#define IDC_BUFFER_SLIDER       1012
#define IDC_ABOUT_ASIO          1034
#define IDC_SHOW_README         1035
#define IDC_GROUP_ASIO          1037
#define IDC_GROUP_BUFFER        1038
#define IDC_LABEL_MAX           1042
#define IDC_APPLY               1043
#define IDC_LABEL_MIN           1044
#define IDC_LABEL_ASIO_BUFFER   1045
#define IDC_BUFFER_SIZE         1046
#define IDC_DEFAULT             1047
// The eleven tick identifiers are consecutive, 1050 to 1060, so tick n is IDC_TICK_1 + n - 1;
// IDC_TICK_MARK follows them at 1061.
#define IDC_TICK_1              1050
#define IDC_TICK_2              1051
#define IDC_TICK_3              1052
#define IDC_TICK_4              1053
#define IDC_TICK_5              1054
#define IDC_TICK_6              1055
#define IDC_TICK_7              1056
#define IDC_TICK_8              1057
#define IDC_TICK_9              1058
#define IDC_TICK_10             1059
#define IDC_TICK_11             1060
#define IDC_TICK_MARK           1061
#define IDC_MULTICHANNEL_WDM    1088
#define IDC_ABOUT_VERSION       1097
#define IDC_ABOUT_COPYRIGHT     1098
#define IDC_REALTIME_ROW        1101
#define IDC_STABILITY_ROW       1102
#define IDC_LABEL_REALTIME      1103
#define IDC_LABEL_STABILITY     1104
#define IDC_GROUP_PERFORMANCE   1105
#define IDC_CLOCK_STATE         1129
#define IDC_RATE_LIST           1130
#define IDC_UNIT_LIST           1136
#define IDC_WARNING_HIDE        1139
#define IDC_WARNING_TEXT        1140
#define IDC_ABOUT_WARNING       1142
#define IDC_GROUP_WINDOWS_SOUND 1146
#define IDC_MATCH_ASIO_RATE     1147
#define IDC_DIGITAL_IN_AUTO     1148
#define IDC_DIGITAL_IN_OFF      1149
#define IDC_DIGITAL_OUT         1150
#define IDC_AUTO_SENS_AUTO      1151
#define IDC_AUTO_SENS_MANUAL    1152
#define IDC_MARGIN_EDIT         1154
#define IDC_MARGIN_SPIN         1155
#define IDC_VERSION_MAIN        1156
#define IDC_VERSION_BIOS        1157
#define IDC_LABEL_MARGIN        1158
#define IDC_GROUP_VERSION       1159

// Commands.
#define ID_COMP_ON_ALL     32801
#define ID_COMP_OFF_ALL    32802
#define ID_PHASE_ON_ALL    32807
#define ID_PHASE_OFF_ALL   32808
#define ID_LOCUT_ON_ALL    32809
#define ID_LOCUT_OFF_ALL   32810
// ID_VOL_FIRST leaves 10 identifiers before ID_VOL_ALL_FIRST, as many as kSnapGains, so the two
// ranges 32821-32830 and 32831-32840 do not overlap.
#define ID_VOL_FIRST       32821
#define ID_VOL_ALL_FIRST   32831
#define ID_FILE_LOAD       32851
#define ID_FILE_SAVE       32852
#define ID_ALWAYS_ON_TOP   32854
#define ID_INITIALIZE      32867
#define ID_SIGNAL_FLOW     32870
// The four device commands are consecutive, so the command for device index i (0-3) is
// ID_SELECT_DEVICE_1 + i.
#define ID_SELECT_DEVICE_1 32871
#define ID_SELECT_DEVICE_2 32872
#define ID_SELECT_DEVICE_3 32873
#define ID_SELECT_DEVICE_4 32874
#define ID_DEVICE_SETTINGS 32880
#define ID_DRIVER_SETTINGS 32881
#define ID_SHOW_README     32882
#define ID_METERING_ON     32969
#define ID_METERING_OFF    32970
#define ID_SENS_MIN_ALL    33000
#define ID_WRITE_ALL       33001
#define ID_REQUEST_DUMP    33004
// The first of a range; no identifier after it is defined here.
#define ID_RATE_FIRST      33005
#ifndef ID_APP_ABOUT
// Guarded because MFC's afxres.h defines this command with the same value; the guard avoids a
// second definition when that header was included first.
#define ID_APP_ABOUT 57664
#endif
#ifndef ID_APP_EXIT
// Guarded for the same reason as ID_APP_ABOUT, with MFC's value one above it.
#define ID_APP_EXIT 57665
#endif

// Strings.
#define IDS_DEFAULT             129
#define IDS_CONFIRM_INITIALIZE  32911
#define IDS_CONFIRM_APPLY       32912
#define IDS_NO_DEVICE           32913
#define IDS_ABOUT_VERSION       32914
#define IDS_ABOUT_COPYRIGHT     32915
#define IDS_DRIVER_SETTINGS     32916
#define IDS_CONNECT_DEVICE      32917
#define IDS_DEVICE_IN_USE       32918
#define IDS_POWER_CYCLE         32919
#define IDS_DISCONNECTED        32922
#define IDS_AUDIO_BUFFER_SIZE   32927
#define IDS_MIN                 32928
#define IDS_MAX                 32929
#define IDS_ASIO_SETTING        32930
#define IDS_ASIO_DIRECT_MONITOR 32931
#define IDS_ASIO_CREDIT         32933
#define IDS_MULTICHANNEL_WDM    32935
#define IDS_SHOW_README         32936
#define IDS_CLOSE               32937
#define IDS_REVERT              32938
#define IDS_APPLY               32939
#define IDS_README_PATH         32940
#define IDS_REAL_TIME           32941
#define IDS_STABILITY           32942
#define IDS_ASIO_BUFFER_SIZE    32943
#define IDS_PERFORMANCE         32944
#define IDS_FILE_FILTER         32945
#define IDS_READ_FAILED         32948
#define IDS_SAVE_FAILED         32949
#define IDS_WARNING_TITLE       32950
#define IDS_WARNING_HIDE        32951
#define IDS_WARNING_192K        32952
#define IDS_ABOUT_WARNING       32953
#define IDS_CLOCK_INTERNAL      32954
#define IDS_CLOCK_EXTERNAL      32955
#define IDS_CLOCK_UNLOCK        32956
#define IDS_BUFFER_SAMPLES      32957
#define IDS_BUFFER_UNKNOWN      33130
#define IDS_WINDOWS_SOUND       33134
#define IDS_MATCH_ASIO_RATE     33135
#define IDS_DEVICE_SETTINGS     33136
#define IDS_MARGIN              33137
#define IDS_VERSION             33138
#define IDS_APP_NAME            33139
#define IDS_LOW_LATENCY         33140

// The resource type of the panel's PNG images, and MFC's dialog initial data.
#define RT_PNG_0420   "PNG_0420"
#define RT_DLGINIT_ID 240
