#pragma once
// Node keys and the network protocol name for the transport's tests.
#include <sodium.h>

#include <string>

#include "kyt-net/endpoint_bind.h"
#include "kyt-proto/node_key.h"

namespace kyt::net {

// The protocol name of node-to-node connections, as a string.
inline const std::string NET(ALPN_NET);

// A fresh random node secret.
inline proto::KeyBytes random_secret() {
  proto::KeyBytes k;
  randombytes_buf(k.data(), k.size());
  return k;
}

// The public key of node secret `secret`.
inline proto::KeyBytes public_of(const proto::KeyBytes& secret) {
  return proto::signing_key_from_secret(secret).verifying_key().bytes();
}

}  // namespace kyt::net
