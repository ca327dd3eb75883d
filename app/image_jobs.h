#pragma once
// JPEG and PNG jobs: PAPPL rasterises them itself, and when it cannot (an
// image too large, a damaged file) it ends the job with no reason but
// "Job aborted.". Its filters run wrapped, so that such a job ends with
// the reason in its job-state-message.
#include <pappl/pappl.h>

namespace qvapp {

void wrap_image_filters(pappl_system_t* system);

}  // namespace qvapp
