// NETWORK_INFO: a snapshot of the board's IPv4 networking (host name, the
// default route, the primary interface, every IPv4 interface, the DNS
// servers) from the routing table, the interface list, sysfs and the resolver
// configuration. It never fails: what cannot be read stays empty.
#pragma once

#include <ifaddrs.h>

#include <cstddef>
#include <cstdint>

#include "orvex/records/network_info.hpp"

// Where the snapshot comes from besides the host path table's files; null
// members are the system's (getifaddrs, freeifaddrs, gethostname).
struct network_info_sources {
  int (*get_ifaddrs)(struct ifaddrs **list);
  void (*free_ifaddrs)(struct ifaddrs *list);
  int (*hostname)(char *name, size_t size);
};

void network_info_fill(const network_info_sources *sources, orvex::records::NetworkInfoReply *out);

// The 726-byte NETWORK_INFO_RESPONSE payload from the system's sources.
void fill_network_info_payload(uint8_t out[orvex::records::NetworkInfoReply::kSize]);
