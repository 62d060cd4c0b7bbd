#pragma once
// A stand-in for Tailscale's command-line tool, for tests that put its folder
// first on PATH. It answers the four calls the daemon makes the way the real
// tool does, from files the test writes into its folder:
//
//   status.json      what `status --json` prints (missing: nothing)
//   status.warn      printed on standard error after it
//   serve.json       the serve configuration; `serve --bg ...` writes one that
//                    proxies to its target, `serve --https=443 off` removes it
//   {call}.fail      makes the call print the file on standard error and exit 1
//   {call}.hang      makes the call hang (with a child of its own) after
//                    printing "started"; its pid goes to {call}.pid and the
//                    child's to {call}.child
//
// where {call} is status, serve-status, serve-on or serve-off. Every call's
// arguments are appended to "calls". The same folder holds a fake browser
// opener that appends its argument to "opened".

#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace zav_test {

inline constexpr const char* k_tailnet_host = "mac.tail1234.ts.net";

inline std::string tailscale_status_json(const std::string& backend_state,
                                         const std::string& dns_name) {
  return R"({"Version":"1.62.0-t","TUN":true,"BackendState":")" + backend_state +
         R"(","AuthURL":"","TailscaleIPs":["100.64.0.1"],"Self":{"ID":"n1","HostName":"mac",)"
         R"("DNSName":")" +
         dns_name + R"(","OS":"macOS","Online":true},"Health":[],"Peer":{}})" + "\n";
}

// Writes the fake `tailscale` and `xdg-open` into `dir`.
inline void write_fake_tailscale(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Tests may leave little more than this folder on PATH.
  write_file(dir / "tailscale", std::string(R"(#!/bin/sh
PATH=/usr/bin:/bin
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
case "$*" in
  "status --json") call=status ;;
  "serve status --json") call=serve-status ;;
  "serve --bg --yes --https=443 "*) call=serve-on ;;
  "serve --https=443 off") call=serve-off ;;
  *) echo "unknown command: $*" >&2; exit 64 ;;
esac
if [ -e "$dir/$call.hang" ]; then
  echo started
  echo $$ > "$dir/$call.pid"
  sleep 600 &
  echo $! > "$dir/$call.child"
  wait
  exit 0
fi
if [ -e "$dir/$call.fail" ]; then
  cat "$dir/$call.fail" >&2
  exit 1
fi
case "$call" in
  status)
    [ -e "$dir/status.json" ] && cat "$dir/status.json"
    [ -e "$dir/status.warn" ] && cat "$dir/status.warn" >&2 ;;
  serve-status)
    if [ -e "$dir/serve.json" ]; then cat "$dir/serve.json"; else echo '{}'; fi ;;
  serve-on)
    printf '{"TCP":{"443":{"HTTPS":true}},"Web":{"%s:443":{"Handlers":{"/":{"Proxy":"%s"}}}}}\n' \
      ")") + k_tailnet_host + R"(" "$5" > "$dir/serve.json"
    echo "Available within your tailnet:" ;;
  serve-off)
    rm -f "$dir/serve.json" ;;
esac
exit 0
)");
  write_file(dir / "xdg-open",
             "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$1\" >> \"$(dirname \"$0\")/opened\"\n");
  for (const char* name : {"tailscale", "xdg-open"}) {
    ::chmod((dir / name).c_str(), 0755);
  }
}

}  // namespace zav_test
