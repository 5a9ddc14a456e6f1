# A voice bot for the bridge's tests, on Debian's python3-websockets: it records the start
# message, echoes the caller's audio back, and answers a key with the end of the bridge.
import asyncio, json, sys
import websockets

async def bot(ws, path=None):
    start = await ws.recv()
    print("start " + start, flush=True)
    async for message in ws:
        if isinstance(message, bytes):
            await ws.send(message)
        else:
            print("text " + message, flush=True)
            event = json.loads(message)
            if event.get("type") == "key":
                await ws.send(json.dumps({"type": "end", "result": "key " + event.get("key", "")}))

async def main():
    async with websockets.serve(bot, "127.0.0.1", int(sys.argv[1])):
        print("ready", flush=True)
        await asyncio.Future()

asyncio.run(main())
