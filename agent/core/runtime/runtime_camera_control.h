// The camera-control requests (types 79..82) over this runtime: the
// handler's services (camera/control/control_api.h) taken from the session
// table, the runtime record and its locked writer; the dispatcher's handler
// for those types, and the USB transport's per-session control queue
// (camera/control/usb_control_queue.h).
#pragma once

struct agent_runtime;
struct host_link_services;
struct orvexk7_control_api_services;

// The handler's services over `rt`.
void runtime_camera_control_services(orvexk7_control_api_services *services, agent_runtime *rt);

// Registers the handler of types 79..82 and installs the usb_control_*
// operations into host link services whose context is a
// host_link_agent_sources.
void runtime_camera_control_register(host_link_services *services);
