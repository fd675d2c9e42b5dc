// The `pusher` server library's channel authoriser and velmora-devserver's
// must agree on the signature for the same inputs.
//
// Environment: APP_ID, VELMORA_KEY, VELMORA_SECRET, SOCKET_ID, CHANNEL, and
// the server's reply SERVER_AUTH and SERVER_CHANNEL_DATA. Exits 0 when equal.
'use strict';
const Pusher = require('pusher');

const e = process.env;
const pusher = new Pusher({ appId: e.APP_ID, key: e.VELMORA_KEY, secret: e.VELMORA_SECRET, cluster: 'mt1' });
const ours = pusher.authorizeChannel(e.SOCKET_ID, e.CHANNEL, JSON.parse(e.SERVER_CHANNEL_DATA));
const theirs = { auth: e.SERVER_AUTH, channel_data: e.SERVER_CHANNEL_DATA };
if (ours.auth !== theirs.auth || ours.channel_data !== theirs.channel_data) {
  console.error(`FAIL: pusher says ${JSON.stringify(ours)}, server says ${JSON.stringify(theirs)}`);
  process.exit(1);
}
console.log(`same signature: ${ours.auth}`);
