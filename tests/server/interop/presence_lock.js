// pusher-js (the real Pusher client) against velmora-devserver: connect,
// authorise a presence channel through /api/broadcasting/auth, then hear
// "FileEditingStarted" when another user locks the file.
//
// Environment: VELMORA_REST (http://127.0.0.1:PORT), VELMORA_WS_HOST,
// VELMORA_WS_PORT, VELMORA_KEY, WATCHER_TOKEN, LOCKER_TOKEN, LOCKER_NAME,
// FILE_ID, FILE_UUID. Exits 0 on success, 1 with a reason otherwise.
'use strict';
const Pusher = require('pusher-js');

const env = (name) => {
  const v = process.env[name];
  if (!v) fail(`missing ${name}`);
  return v;
};
function fail(why) {
  console.error(`FAIL: ${why}`);
  process.exit(1);
}
setTimeout(() => fail('timed out'), 15000).unref();

const rest = env('VELMORA_REST');
const channelName = `presence-file.${env('FILE_UUID')}`;
const pusher = new Pusher(env('VELMORA_KEY'), {
  cluster: 'mt1',
  wsHost: env('VELMORA_WS_HOST'),
  wsPort: Number(env('VELMORA_WS_PORT')),
  forceTLS: false,
  enabledTransports: ['ws'],
  disableStats: true,
  channelAuthorization: {
    endpoint: `${rest}/api/broadcasting/auth`,
    transport: 'ajax',
    headers: { Authorization: `Bearer ${env('WATCHER_TOKEN')}`, Accept: 'application/json' },
  },
});
pusher.connection.bind('error', (e) => fail(`connection error ${JSON.stringify(e)}`));

const channel = pusher.subscribe(channelName);
channel.bind('pusher:subscription_error', (e) => fail(`subscription error ${JSON.stringify(e)}`));
channel.bind('pusher:subscription_succeeded', async (members) => {
  if (members.count !== 1 || !members.me || members.me.info.name === undefined)
    fail(`unexpected presence data ${JSON.stringify(members)}`);
  console.log(`subscribed to ${channelName} as ${members.me.info.name}`);
  const res = await fetch(`${rest}/api/v1/files/${env('FILE_ID')}/lock`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${env('LOCKER_TOKEN')}`, Accept: 'application/json' },
  });
  if (res.status !== 200) fail(`lock answered ${res.status}`);
});
channel.bind('FileEditingStarted', (data) => {
  // pusher-js parses the event's JSON text for us.
  if (!data || !data.user || data.user.name !== env('LOCKER_NAME'))
    fail(`unexpected event data ${JSON.stringify(data)}`);
  console.log(`FileEditingStarted by ${data.user.name}`);
  pusher.disconnect();
  process.exit(0);
});
