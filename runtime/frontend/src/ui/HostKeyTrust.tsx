// A server's host key that a connection does not trust yet: its fingerprint
// shown first, then the one button that trusts it.
import { ErrorText } from "./ErrorText";

export function HostKeyTrust(props: {
  /** The connection's name, in the group's accessible name. */
  name: string;
  /** What the test said, when it said more than the fingerprint. */
  message?: string;
  lead: string;
  fingerprint: string;
  /** The key trusted before, when the server now shows another. */
  previous?: string;
  busy: boolean;
  error: string;
  onTrust: () => void;
}) {
  return (
    <div class="host-key-trust" role="group" aria-label={`Host key of ${props.name}`}>
      {props.message && <p>{props.message}</p>}
      <p>
        {props.lead} <code class="fingerprint">{props.fingerprint}</code>
      </p>
      {props.previous && (
        <p class="error-text">
          It differs from the key trusted before: <code class="fingerprint">{props.previous}</code>
        </p>
      )}
      <button type="button" class="primary" disabled={props.busy} onClick={props.onTrust}>
        Trust this host key
      </button>
      <ErrorText text={props.error} />
    </div>
  );
}
