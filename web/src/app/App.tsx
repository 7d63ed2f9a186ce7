import { Backdrop } from "../components";
import { AccountGate } from "./AccountGate";

export function App() {
  return (
    <>
      <Backdrop />
      <AccountGate />
    </>
  );
}
