// Placeholder until the network transport lands; connecting always fails.
#include "socket_client.h"
QVTSocketClient::QVTSocketClient() {}
QVTSocketClient::QVTSocketClient(std::string) {}
QVTSocketClient::~QVTSocketClient() {}
// Returns -1 without touching any socket, so callers always take their connection-failure path.
// The reads, writes and get_response below likewise report failure and transfer nothing.
int QVTSocketClient::connect_device() { return -1; }
bool QVTSocketClient::write_data(const void*, int) { return false; }
bool QVTSocketClient::read_data(void*, int) { return false; }
void QVTSocketClient::disconect_device() {}
bool QVTSocketClient::get_response(std::string&) { return false; }
