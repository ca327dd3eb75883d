#pragma once
// The fake printer on USB: umockdev devices 0x206D:<product id> with a printer
// interface 0 and bulk endpoints 0x01/0x81. The device (ioctls, URBs) is in
// usb_device.h, the testbed that puts it on a bus in usb_testbed.h.
#include "usb_device.h"
#include "usb_testbed.h"
