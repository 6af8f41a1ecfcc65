// Advertises one service with @homebridge/ciao on one interface and reports
// its name as lines on standard output: "advertised NAME", "name-change NAME".
// Ends (withdrawing the service) on SIGTERM or SIGINT.
//   node opponent.js INTERFACE NAME PORT
const ciao = require("@homebridge/ciao");

const [iface, name, port] = process.argv.slice(2);
const responder = ciao.getResponder({ interface: iface, disableIpv6: true });
const service = responder.createService({
  name,
  type: "apple-midi",
  protocol: "udp",
  port: Number(port),
  hostname: "ciaohost",
  // A TXT record of its own: with none, ciao takes its own empty TXT seen on
  // another interface for a conflict and probes again and again.
  txt: { opponent: "ciao" },
  restrictedAddresses: [iface],
  disabledIpv6: true,
});
service.on("name-change", (n) => console.log("name-change " + n));
service.advertise().then(
  () => console.log("advertised " + service.getFQDN()),
  (e) => console.log("failed " + e),
);
const stop = async () => {
  await service.end();
  await responder.shutdown();
  console.log("gone");
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
