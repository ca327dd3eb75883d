#pragma once
// PAPPL's print callbacks for the printer family: PDF documents through the
// document preparation and the job ticket, raster pages (JPEG, PNG, PWG and
// Apple raster rasterised by PAPPL) into a TIFF file, both delivered as one
// printer task and followed to its end.
#include <pappl/pappl.h>

namespace qvapp {

bool print_pdf(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);

bool raster_start_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
bool raster_start_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page);
bool raster_write_line(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned y,
                       const unsigned char* line);
bool raster_end_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page);
bool raster_end_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);

// Seconds between two attempts to reach a printer that does not answer.
void set_retry_interval(double seconds);

}  // namespace qvapp
