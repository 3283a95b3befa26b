// A second MQTT broker for the tests, written by others: aedes on 127.0.0.1, at the port given on the command line
// (0: any free one). Sessions, subscriptions and queued QoS 1 messages live in this process's memory: they outlive
// a client's connection, not the process. Prints "aedes ready on 127.0.0.1:PORT" once it accepts connections, and
// a line per client connection, so that a failing test can tell what the broker saw. Ends on SIGTERM or SIGINT.
import net from 'node:net'
import { Aedes } from 'aedes'

const port = Number(process.argv[2] ?? 0)
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error('usage: node broker.mjs PORT')
  process.exit(2)
}

const stamp = () => new Date().toISOString()
// aedes refuses client ids longer than 23 characters by default; MQTT 3.1.1 lets a broker take longer ones, and
// mosquitto does.
const broker = await Aedes.createBroker({ maxClientsIdLength: 256 })
broker.on('client', (client) => console.log(`${stamp()} client ${client.id} connected`))
broker.on('clientDisconnect', (client) => console.log(`${stamp()} client ${client.id} disconnected`))
broker.on('clientError', (client, err) => console.log(`${stamp()} client ${client.id} error: ${err.message}`))
broker.on('connectionError', (_client, err) => console.log(`${stamp()} connection error: ${err.message}`))

const server = net.createServer(broker.handle)
server.on('error', (err) => {
  console.error(`${stamp()} aedes cannot listen: ${err.message}`)
  process.exit(1)
})
server.listen(port, '127.0.0.1', () => console.log(`${stamp()} aedes ready on 127.0.0.1:${server.address().port}`))

const stop = () => broker.close(() => server.close(() => process.exit(0)))
process.once('SIGTERM', stop)
process.once('SIGINT', stop)
