// Failure texts shared by the pages' layers: an operation's own sentence
// followed by the cause, with typed secrets masked.
export const MASK = "••••";

// The cause of a failure as text: the error's message, or the value itself
// when it is text, trimmed.
export function causeText(err) {
  if (typeof err === "string") return err.trim();
  if (err instanceof Error) return String(err.message ?? "").trim();
  if (err && typeof err === "object" && typeof err.message === "string") return err.message.trim();
  return err == null ? "" : String(err).trim();
}

// Replaces every typed secret in `text` by the mask, longest first, so that
// a secret holding a shorter one is never half masked.
export function maskSecrets(text, secrets = []) {
  const list = [...new Set(secrets.filter((s) => typeof s === "string" && s !== ""))].sort(
    (a, b) => b.length - a.length,
  );
  let out = text;
  for (const secret of list) out = out.split(secret).join(MASK);
  return out;
}

// The operation's own sentence, a blank and the masked cause; the sentence
// alone when there is no cause.
export function failureText(sentence, err, secrets = []) {
  const cause = maskSecrets(causeText(err), secrets);
  return cause ? `${sentence} ${cause}` : sentence;
}
