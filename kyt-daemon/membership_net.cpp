/*
 * Wires a network host's options so that its proof exchanger and its handler for accepted
 * connections come from the pairing library. One set of dependencies is built here and captured by
 * the handler, so connections served through it meet the same gate.
 */
#include "kyt-daemon/membership_net.h"

#include "kyt-delivery/join_retirement.h"
#include "kyt-pairing/ceremony_clock.h"
#include "kyt-pairing/seed_proof_exchange.h"

namespace kyt::daemon {

void attach_membership(NetHostOptions& options, pairing::PairRespondFn respond) {
  auto deps = std::make_shared<pairing::AcceptedConnDeps>();
  deps->gate = std::make_shared<pairing::PairGate>();
  // An empty `respond` leaves the field as AcceptedConnDeps initialises it.
  if (respond) deps->respond = std::move(respond);
  deps->retire = [retire = retire_superseded_in_data_home()](store::RosterStore& roster, std::string_view subnet,
                                                             std::string_view joiner,
                                                             const pairing::PairIntro& intro) {
    retire(roster, subnet, joiner, JoinerIdentity{intro.label, intro.machine_id});
  };
  deps->ceremony_clock = [] { return pairing::ceremony_clock_secs(); };
  deps->paths = pairing::data_home_accepted_conn_paths();
  options.proof = std::make_shared<pairing::SeedProofExchanger>();
  // Capturing the shared_ptr by value keeps the dependencies alive after this function returns,
  // for as long as a copy of the handler exists.
  options.serve_accepted = [deps](std::shared_ptr<net::Connection> conn, net::ConnContext ctx) {
    pairing::serve_accepted_conn(std::move(conn), ctx, *deps);
  };
}

}  // namespace kyt::daemon
