import { render } from "preact";

import "./app.css";
import { Root } from "./root";

const root = document.getElementById("root");
if (root) render(<Root />, root);
