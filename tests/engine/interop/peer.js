// An independent RTP-MIDI participant for the engine's interoperability
// tests, built on the npm package rtpmidi. Prints one line per event:
//   READY, CONNECTED <name>, SYNCED, SENT, MIDI <hex bytes>, REMOVED, ENDED
// Usage: node peer.js listen <port> <name> [bye]
//        node peer.js invite <port> <address> <port> <name> [bye]
// With "bye" the peer ends its streams (BY) 12 seconds after it has sent, once,
// and goes on listening. SIGTERM ends the program.

const Session = require('rtpmidi/src/Session');

const args = process.argv.slice(2);
const mode = args[0];
const portText = args[1];
const [remoteAddress, remotePortText] = mode === 'invite' ? args.slice(2, 4) : [];
const rest = mode === 'invite' ? args.slice(4) : args.slice(2);
const name = rest[0] || 'NodePeer';
const bye = rest[1] === 'bye';
let byeSent = false;
const session = new Session(Number(portText), name, name, undefined, false, 4);
const say = (line) => process.stdout.write(`${line}\n`);
const hex = (buffer) => Array.from(buffer, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');

let sent = false;
function sendWhenSynced() {
  const stream = session.getStreams()[0];
  // The peer drops outgoing MIDI until its first clock exchange is done.
  if (!stream || stream.latency === null || stream.timeDifference === null) return;
  if (sent) return;
  sent = true;
  say('SYNCED');
  const sysex = [0xf0];
  for (let i = 1; i < 599; i += 1) sysex.push(i & 0x7f);
  sysex.push(0xf7);
  // Its one-argument sendMessage throws: always pass a time and an array.
  session.sendMessage(session.now(), [0x90, 0x3c, 0x40]);
  setTimeout(() => session.sendMessage(session.now(), [0x80, 0x3c, 0x00]), 50);
  setTimeout(() => {
    session.sendMessage(session.now(), sysex);
    say('SENT');
    if (bye && !byeSent) {
      byeSent = true;
      setTimeout(() => session.getStreams().forEach((s) => s.end(() => say('ENDED'))), 12000);
    }
  }, 100);
}

session.on('ready', () => {
  say('READY');
  if (mode === 'invite') session.connect({ address: remoteAddress, port: Number(remotePortText) });
});
session.on('streamAdded', ({ stream }) => {
  say(`CONNECTED ${stream.name}`);
  sent = false;
});
session.on('streamRemoved', () => say('REMOVED'));
session.on('message', (deltaTime, message) => say(`MIDI ${hex(message)}`));
session.on('error', (error) => say(`ERROR ${error}`));
setInterval(sendWhenSynced, 100);

process.on('SIGTERM', () => process.exit(0));
session.start();
