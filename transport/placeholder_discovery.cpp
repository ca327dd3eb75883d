// Placeholder until network discovery lands; finds nothing.
#include "socket_client.h"
void QVTSocketClient::QVTFind(DiscoveryMap&, std::string) {}
