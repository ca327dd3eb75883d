// Placeholder until the protocol lands; every operation fails.
#include "comu_client.h"
// These bodies return fixed values without touching the transport or the frame fields, apart from
// the markers the constructor sets.
QVTComuClient::QVTComuClient() : msg_head(0x55AA), msg_end(0xAA55) {}
QVTComuClient::~QVTComuClient() = default;
bool QVTComuClient::print_file(std::string, OptionMap&) { return false; }
bool QVTComuClient::get_print_response(std::string&) { return false; }
bool QVTComuClient::query_print_state(std::string) { return false; }
bool QVTComuClient::get_state_query_response(std::string&) { return false; }
// Returns 0, while the matching answer reader below returns -1, so a caller that checks the answer
// sees a failed cancel.
int QVTComuClient::cancel_print_task(std::string) { return 0; }
int QVTComuClient::get_cancel_response(std::string&) { return -1; }
int QVTComuClient::query_dev_config() { return 0; }
int QVTComuClient::get_config_query_response(std::string&) { return -1; }
