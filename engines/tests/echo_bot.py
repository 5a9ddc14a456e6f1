# A voice bot for the bridge's tests, on Debian's python3-websockets. Modes:
#   echo    echoes the caller's audio, answers a key with the end of the bridge ("key N")
#   hangup  hangs the call up when the caller first speaks
#   abrupt  drops the connection after the start message, without a close
#   silent  takes the start message and then never answers
#   talk    echoes for two seconds, then clears what it queued (barge-in) and ends ("done")
#   bargein sends 1.5 s of audio at once, clears it half a second later and ends ("cleared")
import asyncio, json, ssl, sys
import websockets

mode = sys.argv[2] if len(sys.argv) > 2 else "echo"

async def bot(ws, path=None):
    start = await ws.recv()
    print("start " + start, flush=True)
    if mode == "abrupt":
        ws.transport.abort()
        return
    if mode == "bargein":
        for _ in range(75):
            await ws.send(bytes([0x77]) * 320)
        await asyncio.sleep(0.5)
        await ws.send(json.dumps({"type": "clear"}))
        await ws.send(json.dumps({"type": "end", "result": "cleared"}))
        await asyncio.sleep(0.5)
        return
    if mode == "talk":
        loop = asyncio.get_running_loop()
        until = loop.time() + 2.0
        frames = 0
        async for message in ws:
            if isinstance(message, bytes):
                frames += 1
                await ws.send(message)
            if loop.time() > until:
                break
        print("echoed %d" % frames, flush=True)
        await ws.send(json.dumps({"type": "clear"}))
        await ws.send(json.dumps({"type": "end", "result": "done"}))
        await asyncio.sleep(0.5)
        return
    async for message in ws:
        if mode == "silent":
            continue
        if isinstance(message, bytes):
            print("audio %d" % len(message), flush=True)
            if mode == "hangup":
                await ws.send(json.dumps({"type": "hangup"}))
                continue
            await ws.send(message)
        else:
            print("text " + message, flush=True)
            event = json.loads(message)
            if event.get("type") == "key":
                await ws.send(json.dumps({"type": "end", "result": "key " + event.get("key", "")}))

async def main():
    # Over TLS when given a certificate and its key (arguments 3 and 4).
    context = None
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    async with websockets.serve(bot, "127.0.0.1", int(sys.argv[1]), ssl=context):
        print("ready", flush=True)
        await asyncio.Future()

asyncio.run(main())
