#pragma once
// JPEG and PNG jobs: PAPPL rasterises them itself, and when it cannot (an
// image too large, a damaged file) it ends the job with no reason but
// "Job aborted.". Its filters run wrapped (see pappl_guards.cpp), so that
// such a job ends with the reason in its job-state-message.
#include <pappl/pappl.h>

namespace qvapp {

using ImageFilter = bool (*)(pappl_job_t*, pappl_device_t*, void*);

// Runs PAPPL's filter `builtin` on a JPEG (else PNG) job; when it fails
// without a message, sets one that says why.
bool run_image_filter(ImageFilter builtin, bool jpeg, pappl_job_t* job, pappl_device_t* device, void* data);

}  // namespace qvapp
