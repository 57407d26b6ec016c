#pragma once
// The node ids the brain's tests give this node and its peer.
#include <string>

namespace kyt::brain {

inline const std::string kOwn(64, 'a');
inline const std::string kPeer(64, 'b');

}  // namespace kyt::brain
