// Placeholder until document preparation lands; the document passes unchanged.
#include "prepare.h"
void prepare_document(OptionMap&, std::string&) {}
