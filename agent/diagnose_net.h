// The [net] section of the diagnose report: this computer's addresses and
// name servers, the latency to the two public probes, the round trips to
// each address of the profile's site, and the IPv4 route table.
#pragma once

void diagnoseNet();
