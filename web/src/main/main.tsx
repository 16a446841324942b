import "../global.css";
import "./main.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { MainWindow } from "./MainWindow";
import { RecoverableWindow } from "./RecoverableWindow";

const root = document.getElementById("root");
if (!root) throw new Error("Main window root element was not found");
createRoot(root).render(
  <StrictMode>
    <RecoverableWindow>
      <MainWindow />
    </RecoverableWindow>
  </StrictMode>,
);
