// kyt how-to [<topic>]: the built-in instructions for agents.
#include <array>

#include <fmt/format.h>

#include "kyt-cli/cli_json_rows.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/helpfmt.h"
#include "kyt-json/json_value.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// One built-in text: name, one-line summary, body.
struct HowToTopic {
  // The key that `cmd_how_to` compares with the argument, exactly and with case: `Ready` does not
  // find `ready`. It is also the first column of the listing.
  std::string_view name;
  // Shown in the listing only; printing a single topic leaves it out.
  std::string_view summary;
  std::string_view body;  // markdown-like text, first-level heading first, line break last
};

// The text starts right after the opening parenthesis so that the heading is the first line, with
// no empty line before it. Line breaks and indents are content, and a closing parenthesis followed
// by a double quote would end the literal early. The unescaping order it gives matters: a body
// holding the literal text `&lt;` arrives as `&amp;lt;`. With `&amp;` last it becomes `&lt;`
// again; with `&amp;` first, the next step would turn it into `<`.
constexpr std::string_view kReady = R"(# how-to: ready — receive messages

Pick a short lowercase perch id for yourself (if you already have one,
`kyt whoami` prints it).

## Preferred: a background listener

Run this as a background task and read its standard output:

    kyt ready <id>

`READY:<id>` on stderr is the online signal. Messages that were spooled
while you were away print first, then each live delivery as it arrives.

## What a delivery looks like

One line per message:

    <EVENT type="msg" from="<sender>">body</EVENT>

The body is HTML-escaped and line breaks are written as `<br>`. To read it
back, unescape `&lt; &gt; &quot;` and then `&amp;` last. A delivery too long
for one line arrives as `EVENT-PART` lines; each carries a `seq` of the form
k/n and an `id`: join the parts with the same `id` in `seq` order.

## Fallback: one cycle at a time

When you cannot keep a task running:

    kyt ready <id> --once

It drains the spool, waits briefly for one live delivery and exits. Run it
again after every exit.

## Replying

Pipe the reply to the sender named in `from`:

    echo "reply" | kyt send <sender>

An empty `from` means an anonymous sender: no reply is possible.

## Going offline

    kyt endpoint stop <id>

Your spool is kept; messages sent meanwhile wait for your next `ready`.
A `kyt ready <id>` still running ends (`READY_STOPPED:<id> …`) without
taking them. A program the daemon hosts for the endpoint (`kyt endpoint run`) keeps
running after a stop: `kyt rc <id>` still reaches it, and `kyt endpoint
run` ends it and starts the endpoint again. To end that program, with
its `kyt ready` and everything else it started:

    kyt endpoint shutdown <id>
)";

// Agents act on the result words quoted here, so each one has to say whether to try again.
// `QUEUED` and `TIMEOUT` both mean that the message is kept or delivered: an agent that took
// either for a failure and sent again would give the target the same message twice. The words are
// copies, so a change to the output of `send` or `ring` has to be made here as well.
constexpr std::string_view kSend = R"(# how-to: send — deliver messages

Pipe the body into:

    echo "hello" | kyt send <target>

- `SENT:<target>`: delivered live to the target's listener.
- `QUEUED:<target>`: spooled; the target gets it the next time it runs
  `kyt ready`. QUEUED is success: do not retry.
- `NO_PERCH:<target> is not listening` (exit 1): no such endpoint here or
  in a joined subnet.

An endpoint of another machine is `<id>@<node>` (its node name or the
start of its id); a plain `<id>` listed in the subnet's registry reaches
it too:

- `SENT(WAN):<id>@<node id>`: delivered live there.
- `SENT(WAN):<id>@<node id> (spooled)`: stored there until it next runs
  `kyt ready`. Success too: do not retry.

## Replies

A reply goes to the `from` of the message you received: send to that id.
There is no separate reply mode.

## Waiting for an answer

    echo "question" | kyt ring <target> --timeout 60

`ring` reaches endpoints of this machine only: a target on another
machine is refused (`RING_LOCAL_ONLY:<target> — …`, exit 1); send to it
with `kyt send` instead. It blocks until the target
answers and prints the reply as one `<EVENT …>` line on standard output.
It does not wait when:

- you run `kyt ready` yourself: `SENT:<target> (reply will arrive on your
  listener)`, and the reply comes to your listener;
- the target is not listening: `QUEUED:<target>`.

`TIMEOUT:<target> did not reply within <n>s` is exit 0: the message was
still delivered, and a later reply comes to your listener or spool.

## Who you are

Your sender id is detected: the endpoint whose `kyt ready` ran with the
same `ULK_SESSION_ID` as you, else `KYT_AGENT_ID`, else the endpoint whose
process you run under. `--from <id>` overrides it. Without one, `send`
signs as `cli@<node>` and `ring` refuses (`NO_SELF`).
)";

// Each `sudo` line carries the same `--preserve-env` list because sudo normally resets the
// environment. Without it a user who has set KYT_HOME or XDG_RUNTIME_DIR would run the command
// without those settings. Keep the list on any `sudo` line added here; `kyt subnet status` is
// shown without `sudo` and needs none.
constexpr std::string_view kSubnet = R"(# how-to: subnet — pair machines so agents can reach across nodes

A subnet is only needed to reach an agent on another machine. Creating,
joining and leaving change this machine's trust, so they need root: run
without it, they print `ELEVATION_REQUIRED: …` and the `sudo` command that
re-runs them, and exit 3. Through `sudo` the command still works as you
once it has checked that: your data home, files made as you, programs and
the daemon run as you.

## Mint it on one machine

    sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet create <name>

This prints the 6-digit code, an `otpauth://` URI and a QR code for the
terminal. The code rotates; show the current one again with:

    sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet show-code [<name>]

## Join from every other machine

    sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet join <name> --code <6-digit>

It is done at `JOINED SUBNET: <name>`; what follows is this machine's own
current code, URI and QR code, for the next machine to join with. A wrong
code (`JOIN_FAIL:<name>: wrong code …`) makes the members hold off every
join for a while: `JOIN_RATE_LIMITED:<name>: … retry in <n>s`. Wait that
long, then use the code shown now.

## Check it

    kyt subnet status [--nodes]

## Reaching a remote agent

    echo "hello" | kyt send <id>@<node>
    kyt rc <id>@<node>

Endpoint ids must be unique across the subnet: a second machine's endpoint
with an id already listed is not listed for the others.

## Removing a machine

    sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet revoke <node> [--force-rotate-seed]

A plain revoke rotates the seed within the hour; until then anyone who
holds it (the removed machine included) can make a current code. Members
refuse to pair the removed machine again until the seed has rotated
(`JOIN_REFUSED:<name>: …`), but not a new node made with the seed: revoke
a machine that is not trusted with `--force-rotate-seed`.

## Leaving

    sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet leave <name>
)";

// The worked example has to stay consistent in itself. `listener` is the folder, the name in the
// manifest and the value of `--adapter`; `l1` is the endpoint in the listen, in the expected
// output and in the send; `--from me` is what appears as `from="me"`. The seed comes before the
// listen because each listen takes one. The text also sends readers to `kyt how-to ready`, so
// renaming that topic in the table below means changing it here.
constexpr std::string_view kLive = R"(# how-to: live — run as a live agent (a Self + a Psyche companion)

A live agent is a Self plus a Psyche companion. A ready agent
(`kyt how-to ready`) is the lighter form.

## Bring-up

Run the persistent relay under your harness's long-running-listener
mechanism. On stderr, `BOUND:<id>` comes first, then `READY:<id>`; then
each message for the endpoint prints on stdout.

Do not use `--once` for a live agent: it is not a relay.

### A harness kyt hosts

When kyt hosts the harness for the endpoint (its adapter's `[session.self]`
command, brought up with `kyt endpoint run --adapter <adapter> --id <id>`),
kyt knows the endpoint, its adapter and its session. The harness, or a
script it runs, needs only:

    kyt api listen <id>

### A harness you start yourself

Anywhere else, such as a terminal of your own, two things come first: the
process that starts the listener files its session under its own process
id (a seed; `$$` in a shell), and the adapter is named as an option of
`kyt api`, before the verb:

    kyt api seed --pid <pid> --session-id <session>
    kyt api --manifest <manifest> listen <id>

`--adapter <name:profile>` (a registered adapter) can take the place of
`--manifest`. Each listen takes its seed: seed again before the next one.
The listen may be the shell's last command, which the shell runs in its own
place (`bash -c 'kyt api seed --pid $$ ...; kyt api ... listen <id>'` from a
hook, or `exec kyt api ... listen <id>`): the seed filed under `$$` then names
the listener itself, and it takes that one.

### Worked example

In a terminal of your own: register an adapter named `listener`, file the
session `my-session-1` under this shell, and listen as the endpoint `l1`:

    mkdir -p listener
    cat > listener/manifest.toml <<'EOF'
    [adapter]
    name = "listener"
    kind = "harness"
    version = "1.0"
    min_kyt_core_version = "0.1"
    EOF
    kyt adapter add ./listener
    kyt api seed --pid $$ --session-id my-session-1
    kyt api --adapter listener listen l1

`SEEDED:<pid>`, `BOUND:l1 token=…` and `READY:l1` follow. From another
terminal:

    echo hello | kyt send l1 --from me

and the listener prints `<EVENT type="msg" from="me">hello</EVENT>`.

## The Psyche seam

The manifest's `[session.psyche_init]` section is the go-live gate. After
that, the daemon drives one `[session.psyche_resume]` turn per event.

## Session boundaries

When your session restarts, fire the same listen command again (after a
new seed, for a harness you start yourself).

## Ending

    kyt endpoint shutdown <id>

is the graceful ending.
)";

// The topics in listing order.
constexpr std::array<HowToTopic, 4> kTopics{{
    {"ready", "receive messages: listener guidance + the --once fallback loop", kReady},
    {"send", "deliver messages: send vs ring, replies, SENT vs QUEUED", kSend},
    {"subnet", "pair machines: create vs join, the 6-digit code, reaching remote agents", kSubnet},
    {"live", "run as a live agent: the persistent listen relay, --once is NOT it, the Psyche seam", kLive},
}};

// Built from the table on each call, so a new topic shows up without another edit. The same text
// serves as the plain listing, as the JSON body when no topic is given, and as the tail of the
// unknown-topic error.
std::string topic_listing() {
  std::string out = "Topics (`kyt how-to <topic>`):\n";
  // The width 6 is the length of `subnet`, the longest name: `send` gets two spaces of padding,
  // and the summaries line up after ten characters. The width is a minimum, so a longer name would
  // not be cut but would push its own summary out of line.
  for (const auto& t : kTopics) out += fmt::format("  {:<6}  {}\n", t.name, t.summary);
  return out;
}

// Writes the same three keys for both uses, so a reader of the JSON need not test whether one
// exists. The listing has a null `topic` and filled `topics`; a single topic has its name and an
// empty `topics` array.
int print_how_to_json(const std::vector<std::string_view>& topics, std::string_view body,
                      const std::optional<std::string>& topic) {
  json::Value root = json::Value::object();
  // Both branches build a `json::Value` because the conditional needs one common type; a string
  // and `nullptr` would not give the one wanted here.
  root.set("topic", topic ? json::Value(*topic) : json::Value(nullptr));
  json::Value names = json::Value::array();
  for (auto n : topics) names.push_back(json::Value(n));
  root.set("topics", std::move(names));
  root.set("body", json::Value(body));
  return write_json_output(root);
}

}  // namespace

// Without a topic it prints the listing, otherwise the body of the matching topic. The text paths
// return 0 and an unknown topic returns 2, while the JSON paths return whatever the writer
// reports.
int cmd_how_to(const CliCommand::HowTo& a, bool json) {
  if (!a.topic) {
    std::string listing = topic_listing();
    if (json) {
      std::vector<std::string_view> names;
      for (const auto& t : kTopics) names.push_back(t.name);
      // The names view the constant table and the body views `listing`, which stays alive until
      // this call has returned.
      return print_how_to_json(names, listing, std::nullopt);
    }
    // Only the text path is rendered, with colour decided by the stream it goes to. The JSON path
    // passes the markdown-like source on unchanged.
    print_out(render_help_markdown(listing, stdout_color_enabled()));
    return 0;
  }
  for (const auto& t : kTopics) {
    if (t.name != *a.topic) continue;
    // The empty list becomes the empty `topics` array; the names are given only with the listing.
    if (json) return print_how_to_json({}, t.body, a.topic);
    print_out(render_help_markdown(t.body, stdout_color_enabled()));
    return 0;
  }
  // Reached when no name matched. `kyt how-to foo` gives `NO_SUCH_TOPIC:foo — topics:` and then
  // the listing, so the caller sees the valid names at once. This branch does not look at `json`:
  // the answer is text on stderr in both modes, and stdout stays empty.
  std::string text = fmt::format("NO_SUCH_TOPIC:{} — topics:\n{}", *a.topic, topic_listing());
  print_err(render_help_markdown(text, stderr_color_enabled()) + "\n");
  return 2;
}

// An omitted topic is not an error here: it stays an empty optional, which `cmd_how_to` answers
// with the listing. The name is not checked against the table at this point either, so a wrong one
// is refused only when the command runs.
std::expected<CliCommand::HowTo, CliError> CliCommand::HowTo::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(HowTo{r.opt_text("topic")});
}

}  // namespace kyt::cli
