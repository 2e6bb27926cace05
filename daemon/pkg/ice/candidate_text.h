// Candidate texts: one ICE candidate as the value of an SDP candidate
// attribute, without the "candidate:" prefix and with the transport in
// lower case ("1 1 udp 2015363327 192.0.2.10 50000 typ host"). These texts
// travel between peers unchanged; the ICE library writes and reads its own
// form ("a=candidate:1 1 UDP …"), converted here both ways.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace holvane::ice {

// The fields that the agent looks at before the ICE library parses the rest.
struct CandidateFields {
  std::string Foundation;
  unsigned Component = 0;
  std::string Transport;  // as written
  uint32_t Priority = 0;
  std::string Address;  // as written: an IP literal or, from other agents, a host name
  uint16_t Port = 0;
  std::string Type;            // "host", "srflx", "prflx", "relay"
  std::string RelatedAddress;  // after "raddr", or empty
  uint16_t RelatedPort = 0;    // after "rport"
};

// Reads a candidate text, with or without the "candidate:" prefix. Fails
// with the cause alone ("port \"99999\" out of range").
Result<CandidateFields> parseCandidateText(std::string_view text);

// Our text from the ICE library's line: its "a=candidate:" (or "candidate:")
// prefix and any line ending dropped, the transport lower-cased.
std::string candidateTextFromLibrary(std::string_view line);

// The ICE library's line for a candidate text, with or without the
// "candidate:" prefix.
std::string libraryLineFromCandidateText(std::string_view text);

// Refuses a remote candidate's address when it is an IP address (an
// IPv4-mapped one read as IPv4, a zone ignored) that is loopback,
// link-local unicast, unspecified or multicast: no peer is reached there,
// and checks sent there would probe this machine or its link. A host name
// passes. Fails with "ice: rejecting unsafe remote candidate address <text>".
Result<void> checkRemoteAddress(std::string_view address);

}  // namespace holvane::ice
