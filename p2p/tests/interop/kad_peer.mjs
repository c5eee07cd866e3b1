#!/usr/bin/env node
// Kademlia client commands the interop tests and the benchmark need beside the shared js peer
// (peer.mjs). Copied next to peer.mjs so it uses the same node_modules. One JSON line per result.
//
//   node kad_peer.mjs closest <multiaddr/p2p/ID> <key-hex>
//     getClosestPeers(key) with the given peer as the only routing-table entry
//   node kad_peer.mjs bench <multiaddr/p2p/ID> <count>
//     a putter and a getter node, both knowing only the given peer; per round the putter puts
//     /zolv/bench/<run>/<i> and the getter gets it; prints the median round in milliseconds
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { MemoryDatastore } from 'datastore-core'
import { createLibp2p } from 'libp2p'

const KAD_PROTOCOL = '/zolv/1.0.0/kad/1.0.0'
const TIMEOUT_MS = 30_000
const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const hex = (bytes) => Buffer.from(bytes).toString('hex')

async function makeNode () {
  const node = await createLibp2p({
    start: false,
    transports: [quic()],
    datastore: new MemoryDatastore(),
    services: {
      identify: identify(),
      ping: ping(),
      dht: kadDHT({
        protocol: KAD_PROTOCOL,
        clientMode: false,
        peerInfoMapper: passthroughMapper,
        allowQueryWithZeroPeers: true,
        validators: { zolv: async () => {} },
        selectors: { zolv: () => 0 }
      })
    }
  })
  node.services.identify.host.protocolVersion = '/zolv/1.0.0'
  node.services.dht.routingTable.kb.lastPingThreshold = Infinity
  await node.start()
  return node
}

// Dials `addr`, checks the peer id, and makes the peer the routing table's entry.
async function knowPeer (node, addr) {
  const ma = multiaddr(addr)
  const id = ma.getComponents().findLast((c) => c.name === 'p2p')?.value
  if (id == null) throw new Error('multiaddr must end with /p2p/<peer-id>')
  const peerId = peerIdFromString(id)
  const conn = await node.dial(ma, { signal: AbortSignal.timeout(TIMEOUT_MS) })
  if (!conn.remotePeer.equals(peerId)) throw new Error(`connected peer ${conn.remotePeer} is not ${peerId}`)
  await node.services.dht.routingTable.add(peerId, { signal: AbortSignal.timeout(TIMEOUT_MS) })
  return peerId
}

async function closest (addr, keyHex) {
  const node = await makeNode()
  try {
    await knowPeer(node, addr)
    const peers = []
    const errors = []
    const key = new Uint8Array(Buffer.from(keyHex, 'hex'))
    for await (const ev of node.services.dht.getClosestPeers(key, { signal: AbortSignal.timeout(TIMEOUT_MS) })) {
      if (ev.name === 'FINAL_PEER') peers.push({ id: ev.peer.id.toString(), addrs: ev.peer.multiaddrs.map(String) })
      if (ev.name === 'QUERY_ERROR') errors.push({ from: ev.from.toString(), error: ev.error.message })
    }
    print({ event: 'closest', peers, errors })
  } finally {
    await node.stop()
  }
}

async function bench (addr, count) {
  const putter = await makeNode()
  const getter = await makeNode()
  try {
    await knowPeer(putter, addr)
    await knowPeer(getter, addr)
    const run = Date.now().toString(36)
    const rounds = []
    let found = 0
    for (let i = 0; i < count; i++) {
      const key = new TextEncoder().encode(`/zolv/bench/${run}/${i}`)
      const value = new Uint8Array(64).map(() => Math.floor(Math.random() * 256))
      const start = process.hrtime.bigint()
      for await (const ev of putter.services.dht.put(key, value, { signal: AbortSignal.timeout(TIMEOUT_MS) })) void ev
      let got = null
      for await (const ev of getter.services.dht.get(key, { signal: AbortSignal.timeout(TIMEOUT_MS) })) {
        if (ev.name === 'VALUE') got = ev.value
      }
      rounds.push(Number(process.hrtime.bigint() - start) / 1e6)
      if (got != null && hex(got) === hex(value)) found++
    }
    rounds.sort((a, b) => a - b)
    print({ event: 'bench-kad', count, found, median_ms: rounds[Math.floor(rounds.length / 2)] })
  } finally {
    await putter.stop()
    await getter.stop()
  }
}

const [cmd, ...args] = process.argv.slice(2)
try {
  if (cmd === 'closest' && args.length === 2) await closest(args[0], args[1])
  else if (cmd === 'bench' && args.length === 2) await bench(args[0], Number(args[1]))
  else {
    process.stderr.write('usage: node kad_peer.mjs closest <multiaddr/p2p/ID> <key-hex> | bench <multiaddr/p2p/ID> <count>\n')
    process.exit(2)
  }
  process.exit(0)
} catch (err) {
  print({ event: 'error', error: err.message })
  process.exit(1)
}
