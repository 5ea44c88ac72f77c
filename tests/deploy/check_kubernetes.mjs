// Checks a file of Kubernetes objects offline: each against the API schema (kubernetes-models), then
// what a schema cannot see of zan's fleet. Prints one line per fault and exits 1 when there is any.
//   node check_kubernetes.mjs FILE
import { createPublicKey, verify } from "node:crypto";
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import * as core from "kubernetes-models/v1";
import * as apps from "kubernetes-models/apps/v1";
import * as policy from "kubernetes-models/policy/v1";

const models = {
  "v1/ConfigMap": core.ConfigMap,
  "v1/Service": core.Service,
  "apps/v1/StatefulSet": apps.StatefulSet,
  "policy/v1/PodDisruptionBudget": policy.PodDisruptionBudget,
};
const faults = [];
const fault = (text) => faults.push(text);

const docs = parseAllDocuments(readFileSync(process.argv[2], "utf8"));
const objects = [];
for (const d of docs) {
  if (d.errors.length) fault(`YAML: ${d.errors[0].message}`);
  const o = d.toJS();
  if (o === null || o === undefined) continue;
  const model = models[`${o.apiVersion}/${o.kind}`];
  if (!model) {
    fault(`${o.apiVersion} ${o.kind}: not a kind this fleet uses`);
    continue;
  }
  try {
    new model(o).validate();
  } catch (e) {
    fault(`${o.kind} ${o.metadata?.name}: ${e.message.split("\n")[0]}`);
  }
  objects.push(o);
}

const of = (kind) => objects.filter((o) => o.kind === kind);
// An object's desired state: its one field beside the identifying ones (apiVersion, kind, metadata)
// and the status the cluster reports. A pod template holds the pod's in the same way.
const described = new Set(["apiVersion", "kind", "metadata", "status"]);
const desired = (o) => Object.entries(o ?? {}).find(([k]) => !described.has(k))?.[1] ?? {};
const sets = of("StatefulSet");
if (sets.length !== 1) fault(`one StatefulSet wanted, ${sets.length} found`);
const set = sets[0];
const replicas = desired(set).replicas ?? 1;
const pod = desired(desired(set).template);
const server = (pod.containers ?? [])[0] ?? {};
const args = server.args ?? [];
const listen = args[args.indexOf("--listen") + 1] ?? "";
const listenPort = Number(listen.slice(listen.lastIndexOf(":") + 1));
const gamePort = (server.ports ?? []).find((p) => p.protocol === "UDP");
if (!gamePort || gamePort.containerPort !== listenPort) fault(`the UDP containerPort is not the --listen port ${listenPort}`);
if (!args.includes("--instance") || !/\$\(ZAN_INDEX\)\/\$\(ZAN_INSTANCES\)/.test(args[args.indexOf("--instance") + 1] ?? ""))
  fault("the server does not get --instance $(ZAN_INDEX)/$(ZAN_INSTANCES)");
// Every request proves its address, so a forged source gets nothing larger than its request (the
// last --cookies given is the one the server takes).
const cookies = args.lastIndexOf("--cookies");
if (cookies < 0 || args[cookies + 1] !== "always") fault("the server does not get --cookies always");
const index = (server.env ?? []).find((e) => e.name === "ZAN_INDEX");
if (index?.valueFrom?.fieldRef?.fieldPath !== "metadata.labels['apps.kubernetes.io/pod-index']")
  fault("ZAN_INDEX does not come from the pod-index label");

// Probes and the drain.
for (const probe of ["readinessProbe", "livenessProbe"]) {
  if (server[probe]?.httpGet?.path !== "/healthz") fault(`${probe} is not an HTTP GET of /healthz`);
}
const preStop = server.lifecycle?.preStop?.exec?.command ?? [];
if (!preStop.includes("--drain")) fault("no preStop drain");
if (!(pod.terminationGracePeriodSeconds >= 600)) fault("the grace period is shorter than a long game");

// No privileges.
const sc = server.securityContext ?? {};
if (sc.privileged !== false || sc.allowPrivilegeEscalation !== false) fault("the container may gain privileges");
if (!(sc.capabilities?.drop ?? []).includes("ALL")) fault("the container keeps capabilities");
if (pod.securityContext?.runAsNonRoot !== true) fault("the pod may run as root");
if (pod.hostNetwork) fault("hostNetwork in the example: that is the large-fleet variant");

// One UDP Service per pod, ordinals exactly below replicas, each keeping the games' addresses.
const perPod = new Map();
for (const s of of("Service")) {
  const want = desired(s);
  const name = want.selector?.["statefulset.kubernetes.io/pod-name"];
  if (name === undefined) continue;
  const ordinal = Number(name.slice(name.lastIndexOf("-") + 1));
  if (perPod.has(ordinal)) fault(`two Services for pod ${name}`);
  perPod.set(ordinal, s);
  if (want.externalTrafficPolicy !== "Local") fault(`Service ${s.metadata.name}: externalTrafficPolicy is not Local`);
  if (want.type !== "LoadBalancer") fault(`Service ${s.metadata.name}: not a LoadBalancer`);
  for (const p of want.ports ?? []) {
    if (p.protocol !== "UDP") fault(`Service ${s.metadata.name}: a port that is not UDP`);
    if (p.targetPort !== listenPort && p.targetPort !== gamePort?.name) fault(`Service ${s.metadata.name}: targetPort is not the listen port`);
  }
}
for (let k = 0; k < replicas; k++) if (!perPod.has(k)) fault(`no Service for pod ordinal ${k}`);
for (const k of perPod.keys()) if (!(k >= 0 && k < replicas)) fault(`a Service for pod ordinal ${k}, beyond replicas ${replicas}`);

// The ConfigMap: N and a directory of exactly N instances, in the Services' order and addresses.
const config = of("ConfigMap").find((c) => c.data?.["manifest.signed"] !== undefined);
if (!config) fault("no ConfigMap with manifest.signed");
else {
  if (Number(config.data.instances) !== replicas) fault(`instances ${config.data.instances} is not replicas ${replicas}`);
  const hosts = config.data["manifest.signed"].split("\n").filter((l) => l.startsWith("zan.host "));
  let total = 0;
  for (const line of hosts) {
    const [, address, port, count] = line.trim().split(/\s+/);
    for (let i = 0; i < Number(count); i++) {
      const s = perPod.get(total + i);
      if (!s) continue;
      const want = desired(s);
      const sp = want.ports?.[0]?.port;
      if (want.loadBalancerIP !== address || sp !== Number(port) + i)
        fault(`instance ${total + i}: the directory says ${address}:${Number(port) + i}, its Service ${want.loadBalancerIP}:${sp}`);
    }
    total += Number(count);
  }
  if (total !== replicas) fault(`the directory lists ${total} instances, replicas is ${replicas}`);
}
if (of("PodDisruptionBudget").length !== 1) fault("no PodDisruptionBudget");

// A server given a manifest is also given the public key it must verify with (--public-key), so that
// it hands out only a manifest that verifies; and the ConfigMap's manifest verifies with that key.
// The key is 64 hex digits, given as they are or through an environment variable from a ConfigMap.
const valueOf = (text) => {
  const ref = /^\$\(([A-Za-z_][A-Za-z0-9_]*)\)$/.exec(text ?? "");
  if (!ref) return text;
  const from = (server.env ?? []).find((e) => e.name === ref[1]);
  if (from?.value !== undefined) return from.value;
  const sel = from?.valueFrom?.configMapKeyRef;
  return of("ConfigMap").find((c) => c.metadata?.name === sel?.name)?.data?.[sel?.key];
};
if (args.includes("--manifest")) {
  const at = args.indexOf("--public-key");
  const key = at < 0 ? undefined : String(valueOf(args[at + 1]) ?? "");
  if (at < 0) fault("the server gets --manifest without --public-key");
  else if (!/^[0-9a-fA-F]{64}$/.test(key)) fault(`--public-key ${args[at + 1]} is not 64 hex digits`);
  else if (config) {
    // The signed text: the body, then "signature " and 128 hex digits of Ed25519 over the body.
    const text = config.data["manifest.signed"];
    const line = text.lastIndexOf("signature ");
    const body = Buffer.from(text.slice(0, line < 0 ? text.length : line));
    const signature = Buffer.from(line < 0 ? "" : text.slice(line + 10).trim(), "hex");
    // An Ed25519 public key as the DER of its SubjectPublicKeyInfo (RFC 8410): a fixed prefix, the key.
    const spki = Buffer.concat([Buffer.from("302a300506032b6570032100", "hex"), Buffer.from(key, "hex")]);
    const good =
      signature.length === 64 && verify(null, body, createPublicKey({ key: spki, format: "der", type: "spki" }), signature);
    if (!good) fault("the ConfigMap's manifest does not verify with the server's --public-key");
  }
}

for (const f of faults) console.log(f);
if (faults.length === 0) console.log(`ok: ${objects.length} objects, ${replicas} instances`);
process.exit(faults.length ? 1 : 0);
