/*
 * Port numbers for TCP frames, UDP sends and UDP discovery.
 */
#pragma once

static const int I_PORT_TCP_CONNECT_PORT = 16002;
static const int I_PORT_UDP_SEND_PORT = 15999;
static const int I_PORT_UDP_FIND_PORT = 16000;
