#pragma once
// Numbered status lines for the scheduler (printer-state reasons, markers).

static const int I_msg_marker_colors = 0;
static const int I_msg_marker_types = 1;
static const int I_msg_marker_names = 2;
static const int I_msg_marker_levels = 3;
static const int I_msg_marker_message = 4;
static const int I_msg_reason_connect_add = 5;
static const int I_msg_reason_connect_sub = 6;
static const int I_msg_reason_disconnect_add = 7;
static const int I_msg_reason_disconnect_sub = 8;
static const int I_msg_reason_cover_add = 9;
static const int I_msg_reason_cover_sub = 10;
static const int I_msg_reason_tray_add = 11;
static const int I_msg_reason_tray_sub = 12;
static const int I_msg_reason_markerempty_add = 13;
static const int I_msg_reason_markerempty_sub = 14;
static const int I_msg_reason_markerlow_add = 15;
static const int I_msg_reason_markerlow_sub = 16;
static const int I_msg_reason_pageempty_add = 17;
static const int I_msg_reason_pageempty_sub = 18;
static const int I_msg_reason_pagelow_add = 19;
static const int I_msg_reason_pagelow_sub = 20;
static const int I_msg_reason_jam_add = 21;
static const int I_msg_reason_jam_sub = 22;
static const int I_msg_reason_needed_add = 23;
static const int I_msg_reason_needed_sub = 24;
static const int I_msg_reason_paused_add = 25;
static const int I_msg_reason_paused_sub = 26;

void Messageforcups(int number);
