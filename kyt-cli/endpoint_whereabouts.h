#pragma once
// Where an endpoint id given to a command lives, for the commands that act
// only on this machine's endpoints (stop, purge, shutdown, digest, access):
// whether this machine has anything of it, and the refusal that says where
// it lives when it does not; where an id that moved away from this machine runs
// now, for the commands that follow it there; and which local id an
// address given to a command of this machine's endpoints names.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-identity/registry_snapshot.h"

namespace kyt::cli {

// True when this machine is where the endpoint is: it has anything of it
// (its perch folder — a record, a ready marker, a spool —, a listener row,
// or a session the daemon hosts for it), and it has not moved away
// (moved_to is empty).
bool endpoint_is_here(std::string_view id);

// The other machines (full node ids, in the order met) whose rows hold `id`
// (not stopped, shut down or gone there); a node removed from a subnet is
// not counted in it.
std::vector<std::string> holders_elsewhere(std::string_view id);

// Where `id` runs now when it moved away from this machine: the machines of
// holders_elsewhere while this machine's endpoint rests (stopped or shut
// down here: its record says offline and no listener row is left; a
// program the daemon still hosts for it after a stop does not hold it
// here). Empty when this machine holds the id or no other machine does.
// Commands act on where it runs now.
std::vector<std::string> moved_to(std::string_view id);

// The machines of holders_elsewhere while this machine's endpoint is up
// here (its record not offline) and no row of this machine holds `id`: it
// yielded the id (another machine held it first, or the two took it while
// apart and the other's node id is the lower). Empty when this machine's
// row holds it, its record is offline (moved_to says where it went) or no
// other machine holds it. A message is sent to the holder, as every other
// machine sends it.
std::vector<std::string> yielded_to(std::string_view id);

// The registry snapshots of this node's subnets as their members stand (the
// rows of a node removed from a subnet left out).
store::SnapshotSet member_snapshots();

// yielded_to for a perch of `id` known to be up here, by `snapshots`: the
// other machines that hold `id` when no row of this machine does. The one
// answer to "did this machine's copy yield", for every listing and command.
std::vector<std::string> yielded_in(const store::SnapshotSet& snapshots, std::string_view id);

// The other machines (full node ids, in the order met) whose registry rows
// list `id` to a person: not offline there, or waiting for that node's
// stopped daemon; a node removed from a subnet is not counted in it.
std::vector<std::string> nodes_listing(std::string_view id);

// Where `id` lives as the registry lists it on the other machines: "it
// lives on <nodes>: run `<command>` there", or, when none lists it,
// "`kyt endpoint list` shows where it lives".
std::string lives_elsewhere_text(std::string_view id, std::string_view command);

// "<label>_FAIL:<id>: this endpoint is not hosted on this node — " and
// lives_elsewhere_text with the command `kyt endpoint <verb> <id><tail>`
// when another machine lists `id`; "<label>_FAIL:<id>: no endpoint <id>
// exists on this node, and no other machine lists it" when none does. No
// line break at the end.
std::string not_hosted_here_line(std::string_view label, std::string_view verb, std::string_view id,
                                 std::string_view tail = "");

// "cannot read <path>: <OS error>" when what says where `id` is cannot be
// read: a folder on the way to its perch, its record, or the other
// machines' registry snapshots; nullopt when all of it reads.
std::optional<std::string> whereabouts_unreadable(std::string_view id);

// Why a command that acts on this machine's endpoint `id` does not: its
// "<label>_FAIL:<id>: cannot read …" line when whereabouts_unreadable, else
// not_hosted_here_line when this machine is not where it is
// (endpoint_is_here); nullopt when it is here. No line break at the end.
std::optional<std::string> not_here_refusal(std::string_view label, std::string_view verb, std::string_view id,
                                            std::string_view tail = "");

// not_hosted_here_line when this machine is not where `id` is
// (endpoint_is_here) and another machine lists it; nullopt when it is here
// or no machine lists it (the command then says what it finds here).
std::optional<std::string> hosted_elsewhere_line(std::string_view label, std::string_view verb, std::string_view id,
                                                 std::string_view tail = "");

// not_hosted_here_line when this machine is not where `id` is
// (endpoint_is_here), whether another machine lists it or none does;
// nullopt when it is here.
std::optional<std::string> not_here_line(std::string_view label, std::string_view verb, std::string_view id,
                                         std::string_view tail = "");

// A command that acts on this machine's endpoints only, as its refusals
// name it: the label of its _FAIL line, and `kyt endpoint <verb> <id><tail>`
// to run where the endpoint lives.
struct LocalCommand {
  std::string_view label;
  std::string_view verb;
  std::string_view tail;
};

// Why an id given to a LocalCommand names no endpoint of this machine: the
// line to print (no line break) and the exit code.
struct IdRefusal {
  std::string line;
  int exit_code = 1;
};

// The endpoint id that `given` names on this machine: `given` itself when
// it is no address; the id of an address "[subnet:]id[@node]" whose node
// part names this machine (or that has none and finds the id here).
// Otherwise the refusal: "ERROR: invalid id: <why>" (kInvalidIdExit) for an
// address that does not parse; UNKNOWN_NODE when its node part names no
// machine of this node's subnets (none such, or revoked); "AMBIGUOUS:
// <address> — <candidates>" when it names several; "NO_ENDPOINT:<address> —
// <node> does not list <id>; <where it lives>" when it names another machine
// whose registry rows do not list the id (this machine, another or none, as
// the registry says); "<label>_FAIL:<id>: this endpoint is not hosted on this
// node — it lives on <node>: run … there" when that machine lists it
// (not_hosted_here_line when no machine is found for it).
std::expected<std::string, IdRefusal> local_id_of(std::string_view given, const LocalCommand& command);

// local_id_of for a command whose refusal of another machine's endpoint (or
// of an address that finds it on no machine) is its own line, elsewhere();
// exit code 1. `command` names the command to run where the id lives.
std::expected<std::string, IdRefusal> local_id_or(std::string_view given, const LocalCommand& command,
                                                  const std::function<std::string()>& elsewhere);

// The endpoint id of this machine that `given` names by local_id_of's rule,
// for a command that goes to another machine otherwise (suspend, wake):
// nullopt when it names no endpoint of this machine; "ERROR: invalid id:
// <why>" (kInvalidIdExit) for an address that does not parse.
std::expected<std::optional<std::string>, IdRefusal> own_endpoint_of(std::string_view given);

// Whether `given` is an address "[subnet:]id@node" with a node part: one
// that own_endpoint_of finds on this machine names this machine's endpoint
// only, never the id wherever else it runs.
bool names_a_node(std::string_view given);

// local_id_of for stop, purge, digest and access, whose refusal of another
// machine's endpoint (or of an address that finds it on no machine) is
// local_only_line(verb, given); the other refusals are local_id_of's.
std::expected<std::string, IdRefusal> local_only_id_of(std::string_view verb, std::string_view given);

// "  note: <id> is live on <nodes> too: …" when other machines of the
// subnets hold `id` up (not stopped, shut down or gone there), for a
// command that brings it up here; nullopt otherwise. No line break.
std::optional<std::string> live_elsewhere_note(std::string_view id);

// "UNKNOWN_NODE:<address> — unknown node …" when the node part of
// `address` names no machine of this node's subnets (none such, or one
// removed from them); nullopt otherwise. No line break.
std::optional<std::string> unknown_node_line(std::string_view address);

// "LOCAL_ONLY:<address> — <verb> acts on this machine's endpoints; …" for
// an address of another machine's endpoint given to stop, purge, digest or
// access; "UNKNOWN_NODE:
// <address> — unknown node …" when its node part names no machine of this
// node's subnets. No line break.
std::string local_only_line(std::string_view verb, std::string_view address);

}  // namespace kyt::cli
