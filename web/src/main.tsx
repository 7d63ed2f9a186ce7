import { createRoot } from "react-dom/client";
import "./styles.css";
import "@fontsource/roboto/latin-500.css";
import { App } from "./app/App";
import { cpuDrawn, sampleEndlessAnimations } from "./lib/drawing";

if (cpuDrawn()) sampleEndlessAnimations();

const root = document.getElementById("root");
if (root) createRoot(root).render(<App />);
